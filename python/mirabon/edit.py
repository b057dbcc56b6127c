"""Writing a container back: `Edit`, the library's edit calls."""
from __future__ import annotations

import ctypes
import os
import weakref
from typing import TYPE_CHECKING, Callable, Sequence, Union

from . import _lib
from ._common import _INT_RANGE, PathLike, _c, _index
from .errors import ArgumentError, Error, Status
from .images import Change, Image, Indices

if TYPE_CHECKING:
    from PIL import Image as PILImage

    from .container import Container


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
