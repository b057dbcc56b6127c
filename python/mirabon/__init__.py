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
import os
import sys
import threading
import weakref
from dataclasses import dataclass
from typing import Callable, Dict, Iterator, List, Optional, Tuple, Type, Union

from . import _lib
from ._lib import LibraryNotFound

__all__ = [
    "ArgumentError", "Change", "Container", "ContainerError", "Error", "ExpansionError", "Image",
    "ImageError", "LibraryNotFound", "NoChunksError", "NoMemoryError", "OpenError", "OutputError",
    "RenderError", "Status", "Stream", "Texture", "TextureError", "TextureSet", "convert",
    "default_jobs", "library_version", "open", "status_string",
]

# A file's name; bytes too where only a name can be meant (convert).
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# What open() takes: a name (str, os.PathLike), or the container's bytes.
Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview]

__version__ = "0.2"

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


class Stream(enum.IntEnum):
    """Which of a conversion's text streams a line belongs to."""
    OUT = 1  # progress lines
    ERR = 2  # messages


def status_string(status: int) -> str:
    """The library's English words for a status ("the input cannot be opened")."""
    return _c.mirabon_status_string(int(status)).decode()


def library_version() -> str:
    """The version of the libmirabon in use, e.g. "0.2"."""
    return _c.mirabon_version().decode()


def default_jobs() -> int:
    """How many threads a conversion runs when none is asked for."""
    return int(_c.mirabon_default_jobs())


class Error(Exception):
    """A failure the library reported: `status` (a `Status`) and `message`,
    the converter's own lines for it (or the library's, for a call the
    converter never makes). Each status has its own subclass."""

    status: int = Status.OK

    def __init__(self, status: int, message: str) -> None:
        super().__init__(status, message)
        # A status of a later library than this package knows stays a number.
        self.status = Status(status) if status in Status._value2member_map_ else status
        self.message = message

    def __str__(self) -> str:
        return self.message.rstrip("\n") or status_string(self.status)

    @staticmethod
    def of(status: int, message: str) -> "Error":
        """The subclass for `status`, made with `message`."""
        return _ERRORS.get(status, Error)(status, message)


class OpenError(Error):
    """The input cannot be opened."""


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


class ArgumentError(Error):
    """The arguments cannot be used: out of range, or the container is closed."""


class NoMemoryError(Error):
    """The library's own memory cannot be had."""


_ERRORS: Dict[int, Type[Error]] = {
    Status.OPEN: OpenError, Status.NO_CHUNKS: NoChunksError, Status.CONTAINER: ContainerError,
    Status.RENDER: RenderError, Status.TEXTURE: TextureError, Status.EXPANSION: ExpansionError,
    Status.IMAGE: ImageError, Status.OUTPUT: OutputError, Status.ARGUMENT: ArgumentError,
    Status.NO_MEMORY: NoMemoryError,
}
for _status, _error in _ERRORS.items():
    _error.status = Status(_status)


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


def _image_name(stem: bytes, set_index: int, frame: int, room: ctypes.Array) -> bytes:
    """The converter's name, written into `room` (made larger when short)."""
    size = _c.mirabon_image_name(stem, set_index, frame, room, len(room))
    if size < len(room):
        return room.value
    larger = ctypes.create_string_buffer(size + 1)
    _c.mirabon_image_name(stem, set_index, frame, larger, len(larger))
    return larger.value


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

    set = property(lambda self: self.change.set, doc="The set's number.")
    frame = property(lambda self: self.change.frame, doc="The frame the change is at.")
    palette = property(lambda self: self.change.palette, doc="The palette in force, or -1.")
    texture = property(lambda self: self.change.texture, doc="The texture in force.")
    name = property(lambda self: self.change.name, doc="The file name the converter gives it.")

    @property
    def size(self) -> Tuple[int, int]:
        return self.width, self.height

    def png(self) -> bytes:
        """The PNG file the converter writes for this image, byte for byte
        (encoded by the container, which must still be open)."""
        if self._png is None:
            self._png = self._container.png(self.change.set, self.change.index)
        return self._png

    def to_pil(self):
        """A Pillow image ("RGBA") over `data`."""
        from PIL import Image as PILImage
        return PILImage.frombuffer("RGBA", self.size, self.data, "raw", "RGBA", 0, 1)

    @property
    def __array_interface__(self) -> dict:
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
        self.address, self.size = _lib._bytes_address(data), len(data)

    def release(self) -> None:
        self.data = None


def _read_file(path: PathLike) -> _Borrowed:
    """A file's bytes, read whole: a mapping would end the process should
    the file shrink while it is read."""
    with builtins.open(path, "rb") as file:
        return _Borrowed(file.read())


class Container:
    """An open container. Use `mirabon.open`; close it with `close()` or a
    `with` block. Anything asked of a closed container raises
    `ArgumentError`."""

    def __init__(self, stem: Optional[bytes], borrowed: Optional[_Borrowed] = None) -> None:
        self._lock = threading.RLock()
        self._stem = stem
        self._borrowed = borrowed
        self._closed = False
        self._textures: Dict[int, Texture] = {}
        self._sets: Dict[int, TextureSet] = {}
        self._name_room = ctypes.create_string_buffer(len(stem or b"") + 32)
        handle = _c.mirabon_create()
        if not handle:
            raise NoMemoryError(Status.NO_MEMORY, "out of memory\n")
        self._handle = handle
        self._destroy = weakref.finalize(self, _c.mirabon_destroy, handle)

    def _fail(self, status: int) -> Error:
        return Error.of(status, _c.mirabon_last_message(self._handle).decode(errors="surrogateescape"))

    def _call(self, function: Callable[..., int], *arguments) -> None:
        """One call on the handle; a failure raises with the handle's message."""
        status = function(self._handle, *arguments)
        if status != 0:
            raise self._fail(status)

    def _open(self, path: Optional[bytes], version: Optional[int]) -> None:
        with self._lock:
            if path is not None:
                self._call(_c.mirabon_open_path, path)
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

    # ---- What the container holds.

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def version(self) -> int:
        """2 or 3."""
        return self._open_info().version

    @property
    def palette_count(self) -> int:
        return self._open_info().palette_count

    @property
    def texture_count(self) -> int:
        return self._open_info().texture_count

    @property
    def set_count(self) -> int:
        """As the converter prints it: negative when the stored count has
        its top bit set, and then no set is read."""
        return self._open_info().set_count

    def texture(self, index: int) -> Texture:
        """Texture `index` of the directory."""
        with self._lock:
            self._check_open()
            known = self._textures.get(index)
            if known is None:
                info = _lib.TextureInfo(size=ctypes.sizeof(_lib.TextureInfo))
                self._call(_c.mirabon_get_texture_info, index, ctypes.byref(info))
                known = Texture(index, info.width, info.height, info.bits_per_texel, bool(info.indexed))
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
            yield Change(index, i, c.frame, c.palette, c.texture, name)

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
            self._call(_c.mirabon_render_rgba, set, change, address, size)
            return Image(self, which, width, height, data, address)

    def render_into(self, set: int, change: int, buffer) -> Tuple[int, int]:
        """Renders change `change` of set `set` into the start of `buffer`,
        any writable buffer (bytearray, numpy array, mmap, memoryview) of at
        least width * height * 4 bytes, and gives (width, height). For
        loops that keep no image: one buffer serves them all."""
        with self._lock:
            _, width, height = self._sized(set, change)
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
                    self._call(_c.mirabon_render_rgba, set, change, pointer, size)
                finally:
                    del start, pointer
            return width, height

    def _sized(self, set: int, change: int) -> Tuple[Change, int, int]:
        """The change and its image's width and height (0 without one),
        from what set() and texture() keep (a loop asks for each)."""
        known = self.set(set)
        if not 0 <= change < len(known.changes):
            # The library's words for a change out of range.
            self._call(_c.mirabon_render_rgba, set, change, None, 0)
        which = known.changes[change]
        if which.texture == -1:
            return which, 0, 0
        texture = self.texture(which.texture)
        return which, texture.width, texture.height

    def png(self, set: int, change: int) -> bytes:
        """Change `change` of set `set` as the converter's PNG file."""
        with self._lock:
            self._check_open()
            png = _lib.c_ubyte_p()
            size = ctypes.c_size_t()
            status = _c.mirabon_encode_png(self._handle, set, change, ctypes.byref(png), ctypes.byref(size))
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
            entries = ctypes.c_size_t()
            rgba = ctypes.create_string_buffer(256 * 4)
            self._call(_c.mirabon_get_palette_rgba, set, change, rgba, len(rgba), ctypes.byref(entries))
            return rgba.raw[:entries.value * 4]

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

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._closed:
            return "<mirabon.Container closed>"
        return (f"<mirabon.Container version {self._info.version}, {self._info.palette_count} palettes, "
                f"{self._info.texture_count} textures, {self._info.set_count} texture sets>")


def _is_path(source: object) -> bool:
    return isinstance(source, (str, os.PathLike))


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
    if _is_path(source):
        path = os.fsencode(source)  # type: ignore[arg-type]
        if version is not None:
            try:
                borrowed = _read_file(source)  # type: ignore[arg-type]
            except OSError:
                pass  # opened by its name, for the converter's words for a file it cannot open
    else:
        data = source if isinstance(source, bytes) else bytes(memoryview(source))  # type: ignore[arg-type]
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

    def text(self, _context: Optional[int], stream: int, data, size: int) -> None:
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


def convert(path: PathLike, out_dir: Optional[PathLike] = None, jobs: Optional[int] = None,
            on_line: Optional[Callable[[Stream, str], None]] = None, budget: Optional[int] = None) -> None:
    """Converts a whole container exactly as the command line does.

    The images are written beside the input, named from its path, or into
    `out_dir`, named as if the input lay there. `jobs` threads (1 to 256;
    None: one per processor). Each line of text the converter prints is
    given to `on_line(stream, line)` (`Stream.OUT` or `Stream.ERR`, the line
    with its newline), on this thread or a library thread, never two at
    once; without `on_line` the text goes to the process's standard output
    and error as the converter's does. A failure raises its `Error` with
    the converter's last words.
    """
    if jobs is not None and not 0 <= jobs <= 0xFFFFFFFF:
        raise ValueError(f"jobs must be from 1 to {_lib.MAX_JOBS}, not {jobs}")
    options = _lib.ConvertOptions()
    _c.mirabon_convert_options_init_sized(ctypes.byref(options), ctypes.sizeof(options))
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
    options.jobs = jobs or 0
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
    try:
        status = _c.mirabon_convert(ctypes.byref(options), message, len(message))
    finally:
        if borrowed is not None:
            borrowed.release()
        if on_line is None:
            _libc_flush()
    if lines is not None:
        lines.finish()
    if status != 0:
        raise Error.of(status, message.value.decode(errors="surrogateescape"))


def _libc_flush() -> None:
    libc = ctypes.CDLL(None)
    libc.fflush.argtypes = [ctypes.c_void_p]
    libc.fflush(None)
