"""What a container holds, as Python values: textures, sets and their
changes, and the images and indices rendered from them."""
from __future__ import annotations

import ctypes
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Callable, Dict, Iterator, List, Optional, Tuple

from . import _lib
from ._common import _c
from .errors import ArgumentError, Status

if TYPE_CHECKING:
    import numpy
    from numpy.typing import NDArray
    from PIL import Image as PILImage

    from .container import Container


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
        """(width, height)."""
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
        """Whether a texture is in force, so that the change has an image."""
        return self.texture != -1


@dataclass(frozen=True, slots=True)
class TextureSet:
    """A texture set and its changes in frame order."""
    index: int
    changes: Tuple[Change, ...]
    _container: Optional["Container"] = field(default=None, repr=False, compare=False)

    def __reduce__(self) -> Tuple[Callable[..., "TextureSet"], Tuple[object, ...]]:
        # Without the container, which stays in this process.
        return TextureSet, (self.index, self.changes)

    def __copy__(self) -> "TextureSet":
        return self

    def __deepcopy__(self, memo: Dict[int, object]) -> "TextureSet":
        return self

    def images(self) -> Iterator["Image"]:
        """The set's images, rendered one at a time, in the order of its
        changes (the container must be open; a set unpickled has none)."""
        if self._container is None:
            raise ArgumentError(Status.ARGUMENT, f"set {self.index} was made without its container\n")
        for change in self.changes:
            if change.has_image:
                yield self._container.render(change.set, change.index)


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
    read-only (height, width) view of `data`, without a copy; bytes(indices)
    and memoryview(indices) (Python 3.12 on) are `data` itself. Made by a
    container (`Image.indices`, `Container.render_indices`); pickles with
    its texels."""

    __slots__ = ("width", "height", "data", "_address", "__weakref__")
    width: int
    height: int
    data: bytes
    _address: int

    def __init__(self) -> None:
        raise TypeError("mirabon.Indices are made by their container (Image.indices, render_indices()), "
                        "not by hand")

    @property
    def size(self) -> Tuple[int, int]:
        """(width, height)."""
        return self.width, self.height

    @property
    def __array_interface__(self) -> Dict[str, object]:
        """What numpy and Pillow read without a copy: `data` as (height, width)."""
        return _interface(self.data, self._address, (self.height, self.width))

    def tobytes(self) -> bytes:
        """`data`, which Pillow's fromarray reads in place."""
        return self.data

    def __buffer__(self, flags: int) -> memoryview:
        return memoryview(self.data)

    def __len__(self) -> int:
        return len(self.data)

    def __bytes__(self) -> bytes:
        return self.data

    def __reduce__(self) -> Tuple[Callable[..., "Indices"], Tuple[object, ...]]:
        # The address is this process's: made again from the bytes.
        return _rebuild_indices, (self.width, self.height, self.data)

    def __repr__(self) -> str:
        return f"<mirabon.Indices {self.width}x{self.height}>"


def _indices(width: int, height: int, data: bytes, address: int) -> Indices:
    """Indices over `data` (at `address`), as a container makes them."""
    indices = Indices.__new__(Indices)
    indices.width, indices.height, indices.data, indices._address = width, height, data, address
    return indices


def _rebuild_indices(width: int, height: int, data: bytes) -> Indices:
    return _indices(width, height, data, _lib.bytes_address(data))


def _interface(data: bytes, address: int, shape: Tuple[int, ...]) -> Dict[str, object]:
    """An array interface over bytes: strides given, so that Pillow's
    fromarray takes tobytes(), the bytes themselves, rather than a buffer
    the object cannot offer before Python 3.12."""
    strides: List[int] = []
    step = 1
    for extent in reversed(shape):
        strides.insert(0, step)
        step *= extent
    return {"version": 3, "shape": shape, "typestr": "|u1", "strides": tuple(strides), "data": (address, True)}


class Image:
    """One change of a set as 8-bit RGBA: `width` * `height` * 4 bytes of
    R, G, B, A in `data`, rows top to bottom. numpy.asarray(image) is a
    read-only (height, width, 4) view of `data`, without a copy, and
    PIL.Image.fromarray(image) an "RGBA" image over it; bytes(image) and
    memoryview(image) (Python 3.12 on; before, memoryview(image.data)) are
    `data` itself. Made by a container (`Container.render`, `images()`),
    never by hand. Pickles with its pixels, its indices once read and its
    names, for another process: what needs the container (`png()`, the
    palette, indices not yet read) is then an `ArgumentError`."""

    mode = "RGBA"
    change: Change
    width: int
    height: int
    data: bytes
    _container: Optional["Container"]
    _address: int
    _png: Optional[bytes]
    _indices: Optional[Indices]

    def __init__(self) -> None:
        raise TypeError("a mirabon.Image is made by its container (render(), images()), not by hand")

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
        """(width, height)."""
        return self.width, self.height

    def _owner(self) -> "Container":
        if self._container is None:
            raise ArgumentError(Status.ARGUMENT, "an image unpickled has no container to ask\n")
        return self._container

    def png(self) -> bytes:
        """The PNG file the converter writes for this image, byte for byte
        (encoded by the container, which must still be open)."""
        container = self._owner()
        container._check_open()
        if self._png is None:
            self._png = container.png(self.change.set, self.change.index)
        return self._png

    @property
    def indices(self) -> Indices:
        """The texels as indices (`Indices`), read from the container (which
        must be open) when first asked for, and kept: once read, they are
        given after the container's close too."""
        if self._indices is None:
            self._indices = self._owner().render_indices(self.change.set, self.change.index)
        return self._indices

    @property
    def palette_rgba(self) -> bytes:
        """The palette in force as R, G, B, A entries (16 or 256); b"" for an
        intensity texture. Read from the container each time: it must be
        open."""
        return self._owner().palette(self.change.set, self.change.index)

    @property
    def palette_values(self) -> Tuple[int, ...]:
        """The palette in force as its stored 16-bit words; () for an
        intensity texture."""
        return self._owner().palette_values(self.change.set, self.change.index)

    @property
    def palette_array(self) -> "NDArray[numpy.uint8]":
        """`palette_rgba` as a read-only (entries, 4) numpy array of uint8,
        a view of its bytes (needs numpy)."""
        import numpy
        return numpy.frombuffer(self.palette_rgba, numpy.uint8).reshape(-1, 4)

    @property
    def palette_values_array(self) -> "NDArray[numpy.uint16]":
        """`palette_values` as an (entries,) numpy array of uint16 (needs numpy)."""
        import numpy
        return numpy.array(self.palette_values, numpy.uint16)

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
        """What numpy and Pillow read without a copy: `data` as (height, width, 4)."""
        return _interface(self.data, self._address, (self.height, self.width, 4))

    def tobytes(self) -> bytes:
        """`data`, which Pillow's fromarray reads in place."""
        return self.data

    def __buffer__(self, flags: int) -> memoryview:
        return memoryview(self.data)

    def __bytes__(self) -> bytes:
        return self.data

    def __reduce__(self) -> Tuple[Callable[..., "Image"], Tuple[object, ...]]:
        # Without the container, which stays in this process.
        return _rebuild_image, (self.change, self.width, self.height, self.data, self._indices, self._png)

    def __copy__(self) -> "Image":
        # A copy in this process keeps the container; the bytes are shared.
        twin = _image(self._container, self.change, self.width, self.height, self.data, self._address)
        twin._indices, twin._png = self._indices, self._png
        return twin

    def __deepcopy__(self, memo: Dict[int, object]) -> "Image":
        return self.__copy__()

    def __repr__(self) -> str:
        return (f"<mirabon.Image set {self.set} frame {self.frame} {self.width}x{self.height}"
                f" palette {self.palette} texture {self.texture}>")


def _image(container: Optional["Container"], change: Change, width: int, height: int, data: bytes,
           address: int) -> Image:
    """An Image over `data` (at `address`), as a container makes one."""
    image = Image.__new__(Image)
    image._container, image.change, image.width, image.height = container, change, width, height
    image.data, image._address, image._png, image._indices = data, address, None, None
    return image


def _rebuild_image(change: Change, width: int, height: int, data: bytes, indices: Optional[Indices],
                   png: Optional[bytes]) -> Image:
    image = _image(None, change, width, height, data, _lib.bytes_address(data))
    image._indices, image._png = indices, png
    return image
