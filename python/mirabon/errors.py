"""The failures the package raises: the library's statuses, each with its
own subclass of `Error`, an `OSError` as Python's own failures to read a
file are."""
from __future__ import annotations

import enum
import errno
import os
from typing import Callable, Dict, Optional, Tuple, Type

from ._common import _c


class Status(enum.IntEnum):
    """The library's status codes (mirabon_status)."""
    OK = 0
    OPEN = 1
    NO_CHUNKS = 2
    CONTAINER = 3
    RENDER = 4
    TEXTURE = 5
    EXPANSION = 6
    IMAGE = 7
    OUTPUT = 8
    ARGUMENT = 9
    NO_MEMORY = 10
    CANCELLED = 11
    EDIT = 12



def status_string(status: int) -> str:
    """The library's English words for a status ("the input cannot be opened")."""
    words: bytes = _c.mirabon_status_string(int(status))
    return words.decode()


class Error(OSError):
    """A failure the library reported: `status` (a `Status`) and `message`,
    the converter's own lines for it (or the library's, for a call the
    converter never makes). Each status has its own subclass. An `OSError`,
    as every failure to read a file is in Python (and as Pillow's
    `UnidentifiedImageError` is): `errno` is set only where the system
    said why (a file that cannot be opened)."""

    status: int = Status.OK
    message: str

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        # A status of a later library than this package knows stays a number.
        self.status = Status(status) if status in Status._value2member_map_ else status
        self.message = message

    def __str__(self) -> str:
        return self.message.rstrip("\n") or status_string(self.status)

    def __reduce__(self) -> Tuple[Callable[..., "Error"], Tuple[object, ...]]:
        # OSError's own reduction would rebuild it from the message alone.
        return _rebuild_error, (type(self), self.status, self.message, self.errno, self.strerror, self.filename)

    @staticmethod
    def of(status: int, message: str) -> "Error":
        """The subclass for `status`, made with `message`."""
        return _ERRORS.get(status, Error)(status, message)


def _rebuild_error(kind: Type["Error"], status: int, message: str, number: Optional[int],
                   strerror: Optional[str], filename: object) -> "Error":
    error = kind(status, message)
    if number is not None and strerror is not None:
        error.errno, error.strerror, error.filename = number, strerror, filename
    return error


class OpenError(Error):
    """The input cannot be opened. Where the system said why, also the
    `OSError` subclass Python gives for it (`FileNotFoundError`,
    `PermissionError`, `IsADirectoryError`, `NotADirectoryError`), with
    `errno`, `strerror` and `filename` set."""


class FileNotFoundOpenError(OpenError, FileNotFoundError):
    """The input does not exist."""


class PermissionOpenError(OpenError, PermissionError):
    """The input may not be read."""


class IsADirectoryOpenError(OpenError, IsADirectoryError):
    """The input is a directory."""


class NotADirectoryOpenError(OpenError, NotADirectoryError):
    """A folder of the input's path is not a directory."""


_OPEN_ERRORS: Dict[int, Type[OpenError]] = {
    errno.ENOENT: FileNotFoundOpenError, errno.EACCES: PermissionOpenError, errno.EPERM: PermissionOpenError,
    errno.EISDIR: IsADirectoryOpenError, errno.ENOTDIR: NotADirectoryOpenError,
}


def _open_error(message: str, path: bytes) -> OpenError:
    """The OpenError for a file the library could not open, with the
    system's reason when there is one: the file is opened here once more
    to ask."""
    number: Optional[int] = None
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError as system:
        number = system.errno
    else:
        try:
            os.fstat(descriptor)
            if os.path.isdir(path):
                number = errno.EISDIR
        finally:
            os.close(descriptor)
    error = _OPEN_ERRORS.get(number or 0, OpenError)(Status.OPEN, message)
    if number is not None:
        error.errno, error.strerror, error.filename = number, os.strerror(number), os.fsdecode(path)
    return error


class NoChunksError(Error):
    """No texture directory or no set table."""


class ContainerError(Error):
    """A damaged chunk, directory, set table or set."""


class RenderError(Error):
    """A directory entry a change needs is missing."""


class TextureError(Error):
    """A texture or palette record is damaged."""


class ExpansionError(Error):
    """The compressed texels are malformed."""


class ImageError(Error):
    """An image could not be encoded or written."""


class OutputError(Error):
    """The progress stream could not be written."""


class ArgumentError(Error, ValueError):
    """The arguments cannot be used: out of range, or the container is
    closed. Also a `ValueError`, as Python's own refusals of such
    arguments (and of a closed file) are."""


class NoMemoryError(Error):
    """The library's own memory cannot be had."""


class CancelledError(Error):
    """The run was stopped by its caller (Ctrl-C)."""


class EditError(Error):
    """An edit does not fit the container."""


_ERRORS: Dict[int, Type[Error]] = {
    Status.OPEN: OpenError, Status.NO_CHUNKS: NoChunksError, Status.CONTAINER: ContainerError,
    Status.RENDER: RenderError, Status.TEXTURE: TextureError, Status.EXPANSION: ExpansionError,
    Status.IMAGE: ImageError, Status.OUTPUT: OutputError, Status.ARGUMENT: ArgumentError,
    Status.NO_MEMORY: NoMemoryError, Status.CANCELLED: CancelledError, Status.EDIT: EditError,
}
for _status, _error in _ERRORS.items():
    _error.status = Status(_status)
