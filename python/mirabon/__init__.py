"""GFOF texture containers (.gfo2, .gfo3) from Python, through libmirabon.

    import mirabon

    with mirabon.open("title.gfo3") as container:
        for image in container.images():
            print(image.name, image.width, image.height)
            pixels = image.data          # width * height * 4 bytes of RGBA
            png = image.png()            # the converter's PNG file, byte for byte

    mirabon.convert("title.gfo3", out_dir="out", on_line=lambda stream, line: print(line, end=""))

Every failure raises a subclass of `mirabon.Error` holding the library's
status and the converter's message for it. A container handle may be used
from any thread; calls on one handle take turns, calls on different handles
run side by side outside the interpreter's lock. `import mirabon.pillow`
lets Pillow open containers as multi-frame images.
"""
from __future__ import annotations

import builtins
import ctypes
import enum
import errno
import operator
import os
import signal
import sys
import threading
import weakref
from dataclasses import dataclass
from types import FrameType
from typing import TYPE_CHECKING, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Type, Union

from . import _lib
from ._lib import LibraryNotFound

if TYPE_CHECKING:
    from _typeshed import WriteableBuffer
    from PIL import Image as PILImage

__all__ = [
    "ArgumentError", "CancelledError", "Change", "Container", "ContainerError", "Edit", "EditError", "Error",
    "ExpansionError", "FileNotFoundOpenError", "Image", "ImageError", "Indices", "IsADirectoryOpenError",
    "LibraryNotFound", "NoChunksError", "NoMemoryError", "NotADirectoryOpenError", "OpenError", "OutputError",
    "PermissionOpenError", "RenderError", "Status", "Stream", "Texture", "TextureError", "TextureSet", "convert",
    "default_jobs", "library_version", "open", "status_string",
]

# A file's name; bytes too where only a name can be meant (convert).
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# What open() takes: a name (str, os.PathLike), or the container's bytes.
Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview]

__version__ = "0.3"

_c = _lib.library()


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


class Stream(enum.IntEnum):
    """Which of a conversion's text streams a line belongs to."""
    OUT = 1  # progress lines
    ERR = 2  # messages


def status_string(status: int) -> str:
    """The library's English words for a status ("the input cannot be opened")."""
    words: bytes = _c.mirabon_status_string(int(status))
    return words.decode()


def library_version() -> str:
    """The version of the libmirabon in use, e.g. "0.2"."""
    version: bytes = _c.mirabon_version()
    return version.decode()


def default_jobs() -> int:
    """How many threads a conversion runs when none is asked for."""
    return int(_c.mirabon_default_jobs())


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


@dataclass(frozen=True, slots=True)
class Texture:
    """A texture of the container's directory."""
    index: int
    width: int
    height: int
    bits_per_texel: int  # 4 or 8
    indexed: bool  # palette indices; False: intensity (grey)

    @property
    def size(self) -> Tuple[int, int]:
        return self.width, self.height


@dataclass(frozen=True, slots=True)
class Change:
    """A frame at which the palette or the texture in force changed (-1:
    none in force yet). A change without a texture has no image."""
    set: int
    index: int  # its place among the set's changes
    frame: int
    palette: int
    texture: int
    name: Optional[str]  # the converter's file name; None without an image or an input name

    @property
    def has_image(self) -> bool:
        return self.texture != -1


@dataclass(frozen=True, slots=True)
class TextureSet:
    """A texture set and its changes in frame order."""
    index: int
    changes: Tuple[Change, ...]


def _image_name(stem: bytes, set_index: int, frame: int, room: "ctypes.Array[ctypes.c_char]") -> bytes:
    """The converter's name, written into `room` (made larger when short)."""
    size = int(_c.mirabon_image_name(stem, set_index, frame, room, len(room)))
    if size < len(room):
        return bytes(room.value)
    larger = ctypes.create_string_buffer(size + 1)
    _c.mirabon_image_name(stem, set_index, frame, larger, len(larger))
    return bytes(larger.value)


# The greys an intensity texture's values stand for (value << 4, opaque),
# as the converter draws them: its palette when shown indexed.
_GREYS = b"".join(bytes((v << 4, v << 4, v << 4, 255)) for v in range(16))


class Indices:
    """A change's texels as one byte a pixel, rows top to bottom, at the
    texture's width and height: palette indices (0 to 15 or 0 to 255), or
    an intensity texture's values (0 to 15). numpy.asarray(indices) is a
    read-only (height, width) view of `data`, without a copy."""

    __slots__ = ("width", "height", "data", "_address", "__weakref__")

    def __init__(self, width: int, height: int, data: bytes, address: int) -> None:
        self.width = width
        self.height = height
        self.data = data
        self._address = address

    @property
    def size(self) -> Tuple[int, int]:
        return self.width, self.height

    @property
    def __array_interface__(self) -> Dict[str, object]:
        return {"version": 3, "shape": (self.height, self.width), "typestr": "|u1",
                "data": (self._address, True)}

    def __len__(self) -> int:
        return len(self.data)

    def __bytes__(self) -> bytes:
        return self.data

    def __repr__(self) -> str:
        return f"<mirabon.Indices {self.width}x{self.height}>"


class Image:
    """One change of a set as 8-bit RGBA: `width` * `height` * 4 bytes of
    R, G, B, A in `data`, rows top to bottom. numpy.asarray(image) is a
    read-only (height, width, 4) view of `data`, without a copy."""

    mode = "RGBA"

    def __init__(self, container: "Container", change: Change, width: int, height: int,
                 data: bytes, address: int) -> None:
        self._container = container
        self.change = change
        self.width = width
        self.height = height
        self.data = data
        self._address = address
        self._png: Optional[bytes] = None
        self._indices: Optional[Indices] = None

    @property
    def set(self) -> int:
        """The set's number."""
        return self.change.set

    @property
    def frame(self) -> int:
        """The frame the change is at."""
        return self.change.frame

    @property
    def palette(self) -> int:
        """The number of the palette in force, or -1."""
        return self.change.palette

    @property
    def texture(self) -> int:
        """The texture in force."""
        return self.change.texture

    @property
    def name(self) -> Optional[str]:
        """The file name the converter gives it."""
        return self.change.name

    @property
    def size(self) -> Tuple[int, int]:
        return self.width, self.height

    def png(self) -> bytes:
        """The PNG file the converter writes for this image, byte for byte
        (encoded by the container, which must still be open)."""
        self._container._check_open()
        if self._png is None:
            self._png = self._container.png(self.change.set, self.change.index)
        return self._png

    @property
    def indices(self) -> Indices:
        """The texels as indices (`Indices`), read from the container (which
        must be open) when first asked for."""
        if self._indices is None:
            self._indices = self._container.render_indices(self.change.set, self.change.index)
        return self._indices

    @property
    def palette_rgba(self) -> bytes:
        """The palette in force as R, G, B, A entries (16 or 256); b"" for an
        intensity texture."""
        return self._container.palette(self.change.set, self.change.index)

    @property
    def palette_values(self) -> Tuple[int, ...]:
        """The palette in force as its stored 16-bit words; () for an
        intensity texture."""
        return self._container.palette_values(self.change.set, self.change.index)

    def to_pil(self, indexed: bool = False) -> "PILImage.Image":
        """A Pillow image: "RGBA" over `data`; with `indexed`, a "P" image of
        the indices with the container's palette in its order, alphas
        included (an intensity texture: its 16 greys)."""
        from PIL import Image as PILImage
        if not indexed:
            return PILImage.frombuffer("RGBA", self.size, self.data, "raw", "RGBA", 0, 1)
        indices = self.indices
        palette = self.palette_rgba or _GREYS
        image = PILImage.frombuffer("P", self.size, indices.data, "raw", "P", 0, 1)
        image.putpalette(palette, "RGBA")
        return image

    @property
    def __array_interface__(self) -> Dict[str, object]:
        return {"version": 3, "shape": (self.height, self.width, 4), "typestr": "|u1",
                "data": (self._address, True)}

    def __repr__(self) -> str:
        return (f"<mirabon.Image set {self.set} frame {self.frame} {self.width}x{self.height}"
                f" palette {self.palette} texture {self.texture}>")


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


class Container:
    """An open container. Use `mirabon.open`; close it with `close()` or a
    `with` block. Anything asked of a closed container raises
    `ArgumentError`."""

    notes: str

    def __init__(self, stem: Optional[bytes], borrowed: Optional[_Borrowed] = None) -> None:
        self._lock = threading.RLock()
        self._stem = stem
        self._borrowed = borrowed
        self._closed = False
        self._textures: Dict[int, Texture] = {}
        self._sets: Dict[int, TextureSet] = {}
        self._names: Optional[Dict[str, Change]] = None
        self._sized_known: Dict[Tuple[int, int], Tuple[Change, int, int]] = {}
        self._name_room = ctypes.create_string_buffer(len(stem or b"") + 32)
        self.notes = ""
        handle = _c.mirabon_create()
        if not handle:
            raise NoMemoryError(Status.NO_MEMORY, "out of memory\n")
        self._handle: int = handle
        self._destroy = weakref.finalize(self, _c.mirabon_destroy, handle)

    def _fail(self, status: int) -> Error:
        return Error.of(status, _c.mirabon_last_message(self._handle).decode(errors="surrogateescape"))

    def _call(self, function: Callable[..., int], *arguments: object) -> None:
        """One call on the handle; a failure raises with the handle's message."""
        status = function(self._handle, *arguments)
        if status != 0:
            raise self._fail(status)

    def _open(self, path: Optional[bytes], version: Optional[int]) -> None:
        with self._lock:
            if path is not None:
                status = _c.mirabon_open_path(self._handle, path)
                if status == Status.OPEN:
                    raise _open_error(_c.mirabon_last_message(self._handle).decode(errors="surrogateescape"),
                                      path)
                if status != 0:
                    raise self._fail(status)
            else:
                if version not in (2, 3):
                    raise ArgumentError(Status.ARGUMENT, f"version {version} is neither 2 nor 3\n")
                assert self._borrowed is not None
                self._call(_c.mirabon_open_memory, self._borrowed.address, self._borrowed.size, version)
            self.notes = _c.mirabon_last_message(self._handle).decode(errors="surrogateescape")
            self._info = self._read_info()

    def _read_info(self) -> _lib.ContainerInfo:
        info = _lib.ContainerInfo(size=ctypes.sizeof(_lib.ContainerInfo))
        self._call(_c.mirabon_get_info, ctypes.byref(info))
        return info

    def _check_open(self) -> None:
        if self._closed:
            self._read_info()  # raises with the library's words for a handle with nothing open

    def _open_info(self) -> _lib.ContainerInfo:
        """What the open read of the container, or the closed one's failure."""
        self._check_open()
        return self._info

    # ---- Indices as the library's C types take them.

    def _set_index(self, value: int) -> int:
        index = _index(value, "a set")
        if index not in _INT_RANGE:
            raise ArgumentError(Status.ARGUMENT, f"set {index} is not in the container, which has "
                                                 f"{max(self._open_info().set_count, 0)}\n")
        return index

    def _change_index(self, set_index: int, value: int) -> int:
        index = _index(value, "a change")
        if index not in _SIZE_RANGE:
            self._check_open()
            raise ArgumentError(Status.ARGUMENT, f"set {set_index} has no change {index}\n")
        return index

    # ---- What the container holds.

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def version(self) -> int:
        """2 or 3."""
        return int(self._open_info().version)

    @property
    def palette_count(self) -> int:
        return int(self._open_info().palette_count)

    @property
    def texture_count(self) -> int:
        return int(self._open_info().texture_count)

    @property
    def set_count(self) -> int:
        """As the converter prints it: negative when the stored count has
        its top bit set, and then no set is read."""
        return int(self._open_info().set_count)

    def texture(self, index: int) -> Texture:
        """Texture `index` of the directory."""
        index = _index(index, "a texture")
        with self._lock:
            self._check_open()
            if index not in _INT_RANGE:
                raise ArgumentError(Status.ARGUMENT, f"texture {index} is not in the container, which has "
                                                     f"{self._info.texture_count}\n")
            known = self._textures.get(index)
            if known is None:
                info = _lib.TextureInfo(size=ctypes.sizeof(_lib.TextureInfo))
                self._call(_c.mirabon_get_texture_info, index, ctypes.byref(info))
                known = Texture(index, int(info.width), int(info.height), int(info.bits_per_texel),
                                bool(info.indexed))
                self._textures[index] = known
            return known

    @property
    def textures(self) -> List[Texture]:
        """Every texture of the directory."""
        return [self.texture(i) for i in range(self.texture_count)]

    def set(self, index: int) -> TextureSet:
        """Set `index` with its changes, read as the converter's frame walk finds them."""
        with self._lock:
            self._check_open()
            index = self._set_index(index)
            known = self._sets.get(index)
            if known is None:
                known = TextureSet(index, tuple(self._read_changes(index)))
                self._sets[index] = known
            return known

    def _read_changes(self, index: int) -> Iterator[Change]:
        count = ctypes.c_size_t()
        self._call(_c.mirabon_get_changes, index, None, 0, ctypes.byref(count))
        changes = (_lib.Change * count.value)()
        self._call(_c.mirabon_get_changes, index, changes, count.value, ctypes.byref(count))
        room = self._name_room
        for i, c in enumerate(changes):
            name = None
            if c.texture != -1 and self._stem is not None:
                name = os.fsdecode(_image_name(self._stem, index, c.frame, room))
            yield Change(index, i, int(c.frame), int(c.palette), int(c.texture), name)

    @property
    def sets(self) -> List[TextureSet]:
        """Every set, in order."""
        return [self.set(i) for i in range(max(self.set_count, 0))]

    # ---- Images.

    def render(self, set: int, change: int) -> Image:
        """Change `change` of set `set` as RGBA pixels."""
        with self._lock:
            which, width, height = self._sized(set, change)
            size = width * height * 4
            data, address = _lib.new_bytes(size)
            self._call(_c.mirabon_render_rgba, which.set, which.index, address, size)
            return Image(self, which, width, height, data, address)

    def render_into(self, set: int, change: int, buffer: "WriteableBuffer") -> Tuple[int, int]:
        """Renders change `change` of set `set` into the start of `buffer`,
        any writable buffer (bytearray, numpy array, mmap, memoryview) of at
        least width * height * 4 bytes, and gives (width, height). For
        loops that keep no image: one buffer serves them all."""
        with self._lock:
            which, width, height = self._sized(set, change)
            size = width * height * 4
            with memoryview(buffer) as view:
                if view.readonly or not view.c_contiguous:
                    raise TypeError("render_into needs a writable, contiguous buffer")
                if view.nbytes < size:
                    raise ValueError(f"the image needs {size} bytes, the buffer has {view.nbytes}")
                # Its first byte, for the address: held only for the call.
                start = ctypes.c_char.from_buffer(view) if size else None
                pointer = None if start is None else ctypes.byref(start)
                try:
                    self._call(_c.mirabon_render_rgba, which.set, which.index, pointer, size)
                finally:
                    del start, pointer
            return width, height

    def render_indices(self, set: int, change: int) -> Indices:
        """Change `change` of set `set` as its texels' indices (`Indices`)."""
        _needs("mirabon_render_indices")
        with self._lock:
            which, width, height = self._sized(set, change)
            size = width * height
            data, address = _lib.new_bytes(size)
            self._call(_c.mirabon_render_indices, which.set, which.index, address, size)
            return Indices(width, height, data, address)

    def _sized(self, set: int, change: int) -> Tuple[Change, int, int]:
        """The change and its image's width and height (0 without one),
        from what set() and texture() keep (a loop asks for each)."""
        if type(set) is int and type(change) is int and not self._closed:
            sized = self._sized_known.get((set, change))
            if sized is not None:
                return sized
        known = self.set(set)
        change = self._change_index(known.index, change)
        if not change < len(known.changes):
            # The library's words for a change out of range.
            self._call(_c.mirabon_render_rgba, known.index, change, None, 0)
        which = known.changes[change]
        if which.texture == -1:
            return which, 0, 0
        try:
            texture = self.texture(which.texture)
        except Error:
            # The texture alone is named by its number; the converter, and
            # so the render, names the frame it failed at.
            self._call(_c.mirabon_render_rgba, which.set, which.index, None, 0)
            raise
        sized = which, texture.width, texture.height
        self._sized_known[(which.set, which.index)] = sized
        return sized

    def _place(self, set: int, change: int) -> Tuple[int, int]:
        """`set` and `change` checked to fit the library's C types."""
        set = self._set_index(set)
        return set, self._change_index(set, change)

    def png(self, set: int, change: int) -> bytes:
        """Change `change` of set `set` as the converter's PNG file."""
        with self._lock:
            self._check_open()
            set, change = self._place(set, change)
            return self._encoded(_c.mirabon_encode_png, set, change)

    def indexed_png(self, set: int, change: int) -> bytes:
        """Change `change` of set `set` as an indexed PNG file (colour type 3,
        every palette entry in the container's order), which decodes to
        the converter's RGBA."""
        _needs("mirabon_encode_indexed_png")
        with self._lock:
            self._check_open()
            set, change = self._place(set, change)
            return self._encoded(_c.mirabon_encode_indexed_png, set, change)

    def _encoded(self, function: Callable[..., int], set: int, change: int) -> bytes:
        png = _lib.c_ubyte_p()
        size = ctypes.c_size_t()
        status = function(self._handle, set, change, ctypes.byref(png), ctypes.byref(size))
        try:
            if status != 0:
                raise self._fail(status)
            return ctypes.string_at(png, size.value)
        finally:
            _c.mirabon_free(png)

    def palette(self, set: int, change: int) -> bytes:
        """The palette in force at the change, as the converter decodes it
        for its texture: 16 or 256 entries of R, G, B, A; empty for an
        intensity texture."""
        with self._lock:
            self._check_open()
            set, change = self._place(set, change)
            entries = ctypes.c_size_t()
            rgba = ctypes.create_string_buffer(256 * 4)
            self._call(_c.mirabon_get_palette_rgba, set, change, rgba, len(rgba), ctypes.byref(entries))
            return rgba.raw[:entries.value * 4]

    def palette_values(self, set: int, change: int) -> Tuple[int, ...]:
        """The palette in force at the change as its stored 16-bit words
        (16 or 256); empty for an intensity texture."""
        _needs("mirabon_get_palette_values")
        with self._lock:
            self._check_open()
            set, change = self._place(set, change)
            entries = ctypes.c_size_t()
            values = (ctypes.c_uint16 * 256)()
            self._call(_c.mirabon_get_palette_values, set, change, values, len(values), ctypes.byref(entries))
            return tuple(values[:entries.value])

    def changes(self) -> Iterator[Change]:
        """Every change with an image, in the converter's order."""
        for s in range(max(self.set_count, 0)):
            for c in self.set(s).changes:
                if c.has_image:
                    yield c

    def images(self) -> Iterator[Image]:
        """Every image, rendered one at a time, in the order the converter
        writes them."""
        for c in self.changes():
            yield self.render(c.set, c.index)

    def change_named(self, name: str) -> Change:
        """The change whose image the converter names `name` (the whole
        name, or its last component)."""
        with self._lock:
            if self._names is None:
                names: Dict[str, Change] = {}
                for c in self.changes():
                    if c.name is not None:
                        names[c.name] = c
                        names.setdefault(os.path.basename(c.name), c)
                self._names = names
            found = self._names.get(os.fsdecode(name))
            if found is None:
                raise ArgumentError(Status.ARGUMENT, f"no image of the container is named {name}\n")
            return found

    # ---- Writing back.

    def edit(self) -> "Edit":
        """An edit of this container (`Edit`): nothing is written until its
        `save()` or `to_bytes()`. The container must stay open meanwhile."""
        _needs("mirabon_edit_begin")
        with self._lock:
            self._check_open()
            edit = ctypes.c_void_p()
            self._call(_c.mirabon_edit_begin, ctypes.byref(edit))
            return Edit(self, int(edit.value or 0))

    # ---- Closing.

    def close(self) -> None:
        """Closes the container; closing again does nothing."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            _c.mirabon_close(self._handle)
            if self._borrowed is not None:
                self._borrowed.release()
                self._borrowed = None

    def __enter__(self) -> "Container":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._closed:
            return "<mirabon.Container closed>"
        return (f"<mirabon.Container version {self._info.version}, {self._info.palette_count} palettes, "
                f"{self._info.texture_count} textures, {self._info.set_count} texture sets>")


# What Edit.put takes: a Pillow image, RGBA bytes or indices.
EditImage = Union["PILImage.Image", bytes, bytearray, memoryview, Indices, "Image"]


class Edit:
    """Changes to a container, made by the library's edit calls, written as
    a new container by `save(path)` or `to_bytes()`; the container itself is
    never changed. Use `Container.edit()`; `with` frees it."""

    NEAREST = 1  # MIRABON_EDIT_NEAREST
    NO_CLOBBER = 1  # MIRABON_WRITE_NO_CLOBBER

    def __init__(self, container: Container, handle: int) -> None:
        self._container = container
        self._handle = handle
        self._free = weakref.finalize(self, _c.mirabon_edit_free, handle)

    def _call(self, function: Callable[..., int], *arguments: object) -> None:
        with self._container._lock:
            if not self._free.alive:
                raise ArgumentError(Status.ARGUMENT, "the edit is closed\n")
            self._container._check_open()
            status = function(self._handle, *arguments)
            if status != 0:
                message = _c.mirabon_edit_message(self._handle)
                raise Error.of(status, (message or b"").decode(errors="surrogateescape"))

    def put(self, name: Union[str, Change], image: EditImage, nearest: bool = False) -> None:
        """Gives the image the converter names `name` (or the `Change`) new
        texels: a Pillow image (mode "P" is matched as an indexed PNG, by
        its palette; any other mode as RGBA), width * height * 4 bytes of
        RGBA, or width * height indices (bytes, `Indices`, a 2-D numpy
        array of uint8). With `nearest`, colours no palette entry holds take
        the nearest entry instead of being refused."""
        change = name if isinstance(name, Change) else self._container.change_named(name)
        texture = self._container.texture(change.texture)
        width, height = texture.size
        flags = self.NEAREST if nearest else 0
        label = change.name or f"set {change.set} change {change.index}"
        # Named so in the library's later messages (a disagreement).
        self._call(_c.mirabon_edit_set_image_name, os.fsencode(label))
        if not isinstance(image, (Image, Indices, bytes, bytearray, memoryview)):
            pil = image  # a Pillow image
            if pil.size != (width, height):
                raise ArgumentError(Status.ARGUMENT, f"{label} is {width}x{height}, the image given is "
                                                     f"{pil.size[0]}x{pil.size[1]}\n")
            if pil.mode == "P":
                import io
                encoded = io.BytesIO()
                pil.save(encoded, format="PNG")
                png = encoded.getvalue()
                self._call(_c.mirabon_edit_put_png, change.set, change.index, png, len(png), flags)
            else:
                rgba = pil.convert("RGBA").tobytes()
                self._call(_c.mirabon_edit_put_rgba, change.set, change.index, rgba, len(rgba), flags)
            return
        if isinstance(image, (Image, Indices)):
            data = image.data
        else:
            with memoryview(image) as view:
                data = view.tobytes()
        pixels = width * height
        if len(data) == pixels * 4:
            self._call(_c.mirabon_edit_put_rgba, change.set, change.index, data, len(data), flags)
        elif len(data) == pixels:
            self._call(_c.mirabon_edit_put_indices, change.set, change.index, data, len(data))
        else:
            raise ArgumentError(Status.ARGUMENT, f"{label} is {width}x{height}: it takes {pixels * 4} bytes "
                                                 f"of RGBA or {pixels} indices, not {len(data)} bytes\n")

    def set_palette(self, index: int, colours: Union[bytes, bytearray, memoryview, Sequence[Sequence[int]]],
                    nearest: bool = False) -> None:
        """Palette `index` gets new colours: R, G, B, A bytes, or a sequence
        of (r, g, b, a). A colour neither 16-bit form holds is refused unless
        `nearest`."""
        if isinstance(colours, (bytes, bytearray, memoryview)):
            rgba = bytes(colours)
        else:
            try:
                rgba = b"".join(bytes(entry) for entry in colours)
            except (TypeError, ValueError):
                raise ArgumentError(Status.ARGUMENT, "a palette's colours are (r, g, b, a) of 0 to 255\n") from None
            if any(len(entry) != 4 for entry in colours):
                raise ArgumentError(Status.ARGUMENT, "a palette's colours are (r, g, b, a) of 0 to 255\n")
        if len(rgba) % 4:
            raise ArgumentError(Status.ARGUMENT, f"{len(rgba)} bytes are not whole R, G, B, A entries\n")
        self._call(_c.mirabon_edit_set_palette_rgba, _palette_index(index), rgba, len(rgba) // 4,
                   self.NEAREST if nearest else 0)

    def set_palette_values(self, index: int, values: Sequence[int]) -> None:
        """Palette `index` gets new stored 16-bit words."""
        if any(not 0 <= v <= 0xFFFF for v in values):
            raise ArgumentError(Status.ARGUMENT, "a palette's values are 16-bit words, 0 to 65535\n")
        words = (ctypes.c_uint16 * len(values))(*values)
        self._call(_c.mirabon_edit_set_palette_values, _palette_index(index), words, len(values))

    def save(self, path: PathLike, overwrite: bool = True) -> None:
        """Writes the edited container to `path`, whole or not at all (a
        temporary beside it, renamed). Without `overwrite`, an existing
        `path` is refused."""
        self._call(_c.mirabon_edit_write_path, os.fsencode(path), 0 if overwrite else self.NO_CLOBBER)

    def to_bytes(self) -> bytes:
        """The edited container's bytes."""
        data = _lib.c_ubyte_p()
        size = ctypes.c_size_t()
        try:
            self._call(_c.mirabon_edit_write_memory, ctypes.byref(data), ctypes.byref(size))
            return ctypes.string_at(data, size.value)
        finally:
            _c.mirabon_free(data)

    def close(self) -> None:
        """Frees the edit; closing again does nothing."""
        with self._container._lock:
            self._free()

    def __enter__(self) -> "Edit":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _palette_index(value: int) -> int:
    index = _index(value, "a palette")
    if index not in _INT_RANGE:
        raise ArgumentError(Status.ARGUMENT, f"palette {index} is not in the container\n")
    return index


def open(source: Source, version: Optional[int] = None, name: Optional[PathLike] = None) -> Container:
    """Opens a container.

    `source` is a path (str, or os.PathLike) or the container's bytes
    (bytes, bytearray, memoryview; other buffers are copied once).

    From a path, the version comes from the name as the converter takes it
    (".gfo2" or ".gfo3", else 3, and `Container.notes` holds the
    converter's note saying so) unless `version` is given. From bytes, the
    version is `version`, 3 when not given. The images' file names
    (`Change.name`) are made from the path, or from `name`.
    """
    path: Optional[bytes] = None
    borrowed: Optional[_Borrowed] = None
    if isinstance(source, (str, os.PathLike)):
        path = os.fsencode(source)
        if version is not None:
            try:
                borrowed = _read_file(path)
            except OSError:
                pass  # opened by its name, for the converter's words for a file it cannot open
    else:
        data = source if isinstance(source, bytes) else bytes(memoryview(source))
        borrowed = _Borrowed(data)
        version = 3 if version is None else version
    container = Container(os.fsencode(name) if name is not None else path, borrowed)
    try:
        container._open(path if borrowed is None else None, version)
    except BaseException:
        container.close()
        raise
    return container


# ---- Whole conversions.

def _c_stream(name: str) -> int:
    """The C library's own stdout or stderr (FILE *)."""
    return ctypes.c_void_p.in_dll(ctypes.CDLL(None), name).value or 0


class _Lines:
    """Cuts the library's text into whole lines for `on_line`; the first
    exception `on_line` raises is kept to be raised when the run is over."""

    def __init__(self, on_line: Callable[[Stream, str], None]) -> None:
        self.on_line = on_line
        self.pending = {Stream.OUT: b"", Stream.ERR: b""}
        self.raised: Optional[BaseException] = None

    def text(self, _context: Optional[int], stream: int, data: "ctypes._Pointer[ctypes.c_char]", size: int) -> None:
        which = Stream(stream)
        pending = self.pending[which] + ctypes.string_at(data, size)
        lines = pending.split(b"\n")
        self.pending[which] = lines.pop()
        for line in lines:
            self.send(which, line + b"\n")

    def send(self, stream: Stream, line: bytes) -> None:
        if self.raised is not None:
            return
        try:
            self.on_line(stream, line.decode(errors="surrogateescape"))
        except BaseException as raised:  # noqa: B902 -- raised again after the run
            self.raised = raised

    def finish(self) -> None:
        for stream, rest in self.pending.items():
            if rest:
                self.send(stream, rest)
        if self.raised is not None:
            raise self.raised


class _Interruption:
    """Ctrl-C during a conversion, turned into the library's cancellation.

    Python runs its signal handlers only on the main thread, between
    bytecodes, so a KeyboardInterrupt would land inside a text callback
    (lost, with the line it was printing) or only once the library
    returned. While the conversion runs, SIGINT is noted instead, and
    the signal's wakeup descriptor (written by the interpreter's C handler
    the moment the signal comes, whatever thread runs) is what the
    progress callback reads to ask the library to stop. Afterwards the
    process's own handler and descriptor are put back, and the caller
    raises KeyboardInterrupt."""

    def __init__(self) -> None:
        self.interrupted = False
        self.active = False
        self._reader = self._writer = -1
        self._old_handler: Union[Callable[[int, Optional[FrameType]], object], int, None] = None
        self._old_wakeup = -1

    def __enter__(self) -> "_Interruption":
        if threading.current_thread() is not threading.main_thread() or \
                signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
            return self  # the caller's own arrangement stays
        self._reader, self._writer = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            self._old_wakeup = signal.set_wakeup_fd(self._writer, warn_on_full_buffer=False)
        except ValueError:
            self._close_pipe()
            return self
        self._old_handler = signal.signal(signal.SIGINT, self._note)
        self.active = True
        return self

    def _note(self, _number: int, _frame: Optional[FrameType]) -> None:
        self.interrupted = True

    def progress(self, _context: Optional[int], _done: int, _total: int) -> int:
        """0 to go on, 1 once SIGINT has come."""
        if not self.interrupted:
            try:
                woken = os.read(self._reader, 64)
            except BlockingIOError:
                woken = b""
            if signal.SIGINT in woken:
                self.interrupted = True
        return 1 if self.interrupted else 0

    def __exit__(self, *exc_info: object) -> None:
        if not self.active:
            return
        # A SIGINT noted by the interpreter but not yet handled is handled
        # at this call's start, by _note: the process's handler is put back
        # only after.
        signal.set_wakeup_fd(self._old_wakeup)
        signal.signal(signal.SIGINT, self._old_handler)
        self._close_pipe()
        self.active = False

    def _close_pipe(self) -> None:
        for descriptor in (self._reader, self._writer):
            if descriptor >= 0:
                os.close(descriptor)
        self._reader = self._writer = -1


def _jobs(jobs: Optional[int]) -> int:
    """The threads asked for, 0 for the default; one rule for every refusal."""
    if jobs is None:
        return 0
    count = _index(jobs, "jobs")
    if not 1 <= count <= _lib.MAX_JOBS:
        raise ArgumentError(Status.ARGUMENT, f"jobs must be from 1 to {_lib.MAX_JOBS} (or None), not {count}\n")
    return count


def convert(path: PathLike, out_dir: Optional[PathLike] = None, jobs: Optional[int] = None,
            on_line: Optional[Callable[[Stream, str], None]] = None, budget: Optional[int] = None) -> None:
    """Converts a whole container exactly as the command line does.

    The images are written beside the input, named from its path, or into
    `out_dir`, named as if the input lay there. `jobs` threads (1 to 256;
    None: one per processor; anything else raises `ArgumentError`). Each
    line of text the converter prints is given to `on_line(stream, line)`
    (`Stream.OUT` or `Stream.ERR`, the line with its newline), on this
    thread or a library thread, never two at once; without `on_line` the
    text goes to the process's standard output and error as the
    converter's does. A failure raises its `Error` with the converter's
    last words. Ctrl-C stops the conversion where it is (no image is left
    half-written) and raises KeyboardInterrupt, every line printed until
    then delivered.
    """
    threads = _jobs(jobs)
    options = _lib.ConvertOptions()
    _c.mirabon_convert_options_init_sized(ctypes.byref(options), ctypes.sizeof(options))
    options.jobs = threads
    borrowed = None
    if out_dir is None:
        options.input_path = os.fsencode(path)
    else:
        options.input_path = os.path.join(os.fsencode(out_dir), os.path.basename(os.fsencode(path)))
        try:
            borrowed = _read_file(path)
        except OSError:
            options.input_path = os.fsencode(path)  # the converter's message for it
        else:
            options.data, options.data_size = borrowed.address, borrowed.size
    options.budget = budget or 0
    lines = None
    if on_line is not None:
        lines = _Lines(on_line)
        options.text = _lib.TextCallback(lines.text)
    else:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
        options.out, options.err = _c_stream("stdout"), _c_stream("stderr")
    message = ctypes.create_string_buffer(1 << 16)
    interruption = _Interruption()
    try:
        with interruption:
            if interruption.active and _lib.cancellable():
                options.progress = _lib.ProgressCallback(interruption.progress)
            status = _c.mirabon_convert(ctypes.byref(options), message, len(message))
    finally:
        if borrowed is not None:
            borrowed.release()
        if on_line is None:
            _libc_flush()
    if lines is not None:
        try:
            lines.finish()
        except BaseException:
            if not interruption.interrupted:
                raise
    if interruption.interrupted:
        raise KeyboardInterrupt
    if status != 0:
        text = message.value.decode(errors="surrogateescape")
        if status == Status.OPEN and borrowed is None:
            raise _open_error(text, os.fsencode(path))
        raise Error.of(status, text)


def _libc_flush() -> None:
    libc = ctypes.CDLL(None)
    libc.fflush.argtypes = [ctypes.c_void_p]
    libc.fflush(None)
