"""What the package shares between its modules: the library, the kinds of
path it takes, indices checked to fit the library's C types, and files read
whole."""
from __future__ import annotations

import builtins
import ctypes
import operator
import os
from typing import Optional, Union

from . import _lib
from ._lib import LibraryNotFound

# A file's name; bytes too where only a name can be meant (convert).
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# What open() takes: a name (str, os.PathLike), or the container's bytes.
Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview]

_c = _lib.library()


def library_version() -> str:
    """The version of the libmirabon in use, e.g. "0.2"."""
    version: bytes = _c.mirabon_version()
    return version.decode()


def default_jobs() -> int:
    """How many threads a conversion runs when none is asked for."""
    return int(_c.mirabon_default_jobs())


# The C types of the library's indices: a Python int beyond them would be
# cut by ctypes and name another set's or texture's pixels.
_INT_RANGE = range(-(1 << 31), 1 << 31)
_SIZE_RANGE = range(0, 1 << (8 * ctypes.sizeof(ctypes.c_size_t)))


def _index(value: int, what: str) -> int:
    """An index as a Python int; TypeError when it is none."""
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None


class _Borrowed:
    """The bytes a container opened from memory reads, kept alive until the
    container is closed."""

    def __init__(self, data: bytes) -> None:
        self.data: Optional[bytes] = data
        self.address, self.size = int(_lib.bytes_address(data)), len(data)

    def release(self) -> None:
        self.data = None


def _read_file(path: PathLike) -> _Borrowed:
    """A file's bytes, read whole: a mapping would end the process should
    the file shrink while it is read."""
    with builtins.open(path, "rb") as file:
        return _Borrowed(file.read())


def _needs(function: str) -> None:
    if not _lib.has(function):
        raise LibraryNotFound(f"libmirabon {library_version()} has no {function}: "
                              "this needs libmirabon0 0.3 or later")
