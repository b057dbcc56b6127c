"""An open container (`Container`) and `open`, which makes one."""
from __future__ import annotations

import ctypes
import os
import threading
import weakref
from typing import TYPE_CHECKING, Callable, Dict, Iterator, List, Optional, Tuple

from . import _lib
from ._common import _INT_RANGE, _SIZE_RANGE, PathLike, Source, _Borrowed, _c, _index, _needs, _read_file
from .edit import Edit
from .errors import ArgumentError, Error, NoMemoryError, Status, _open_error
from .images import Change, Image, Indices, Texture, TextureSet, _image_name

if TYPE_CHECKING:
    from _typeshed import WriteableBuffer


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
