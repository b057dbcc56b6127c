"""What a container holds, as Python values: textures, sets and their
changes, and the images and indices rendered from them."""
from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import TYPE_CHECKING, Dict, Optional, Tuple

from ._common import _c

if TYPE_CHECKING:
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
