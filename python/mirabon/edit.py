"""Writing a container back: `Edit`, the library's edit calls."""
from __future__ import annotations

import ctypes
import os
import sys
import warnings
import weakref
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Protocol, Sequence, Tuple, Union

from . import _lib
from ._common import _INT_RANGE, PathLike, _c, _index
from .errors import ArgumentError, Error, ImageError, Status, _system_error, _write_errno
from .images import Change, Image, Indices

if TYPE_CHECKING:
    from PIL import Image as PILImage

    from .container import Container


# What Edit.put takes: a Pillow image, RGBA bytes or indices.
class _Array(Protocol):
    """What numpy.asarray takes without a copy: a numpy array, say."""

    @property
    def __array_interface__(self) -> Dict[str, Any]: ...


EditImage = Union["PILImage.Image", _Array, bytes, bytearray, memoryview, Indices, "Image"]


class EditWarning(UserWarning):
    """A write changed frames that no put changed: an indexed image moved
    texels to another entry of the same colour that another palette showing
    the texture tells apart, or no texel gives an edited image its colours
    and leaves the texture's other frames as they were. `str()` is the
    library's note (as `mirabon-kit pack` prints it); `texture` the
    texture's index; `moved_pixels` the texels moved (0 for the other
    case), which `Edit.put(..., keep_indices=True)` keeps."""

    def __init__(self, message: str, texture: int = -1, moved_pixels: int = 0) -> None:
        super().__init__(message)
        self.texture = texture
        self.moved_pixels = moved_pixels


class Edit:
    """Changes to a container, made by the library's edit calls, written as
    a new container by `save(path)` or `to_bytes()`; the container itself is
    never changed. Use `Container.edit()`; `with` frees it. After each
    write, `notes` holds an `EditWarning` per texture whose unedited frames
    change all the same, each also issued with `warnings.warn`."""

    NEAREST = 1  # MIRABON_EDIT_NEAREST
    KEEP_INDICES = 2  # MIRABON_EDIT_KEEP_INDICES
    NO_CLOBBER = 1  # MIRABON_WRITE_NO_CLOBBER

    notes: List[EditWarning]

    def __init__(self, container: Container, handle: int) -> None:
        self._container = container
        self._handle = handle
        self._free = weakref.finalize(self, _c.mirabon_edit_free, handle)
        self.notes = []

    def _call(self, function: Callable[..., int], *arguments: object) -> None:
        with self._container._lock:
            if not self._free.alive:
                raise ArgumentError(Status.ARGUMENT, "the edit is closed\n")
            self._container._check_open()
            status = function(self._handle, *arguments)
            if status != 0:
                message = _c.mirabon_edit_message(self._handle)
                raise Error.of(status, (message or b"").decode(errors="surrogateescape"))

    def _write(self, function: Callable[..., int], *arguments: object) -> None:
        """A write, then its notes read while they are the edit's (until
        its next call) and issued as warnings once the lock is let go."""
        self.notes = []
        with self._container._lock:
            self._call(function, *arguments)
            notes = self._read_notes()
        self.notes = notes
        for note in notes:
            # Told at the line that called save() or to_bytes().
            warnings.warn(note, stacklevel=3)

    def _read_notes(self) -> List[EditWarning]:
        if not _lib.has("mirabon_edit_get_texture_summary"):
            return []
        notes = []
        for texture in range(self._container.texture_count):
            summary = _lib.EditRecordSummary(size=ctypes.sizeof(_lib.EditRecordSummary))
            if _c.mirabon_edit_get_texture_summary(self._handle, texture, ctypes.byref(summary)) != 0:
                continue
            if not summary.note:
                continue
            moved = int(summary.moved_pixels)
            words = bytes(summary.note).decode(errors="surrogateescape")
            if moved:
                words += " (Edit.put's keep_indices=True keeps the old entries)"
            notes.append(EditWarning(words, texture, moved))
        return notes

    def put(self, name: Union[str, Change], image: EditImage, nearest: bool = False,
            keep_indices: bool = False) -> None:
        """Gives the image the converter names `name` (or the `Change`) new
        texels: a Pillow image (mode "P" is matched as an indexed PNG, by
        its palette; any other mode as RGBA); a numpy array of uint8 of the
        image's shape, (height, width) of indices or (height, width, 4) of
        RGBA, contiguous or not; width * height * 4 bytes of RGBA, or
        width * height indices (bytes, bytearray, memoryview, `Indices`);
        or an `Image`. With `nearest`, colours no palette entry holds take
        the nearest entry instead of being refused. With `keep_indices`, a
        mode "P" image's pixel whose index is another entry of its texel's
        colour under the frame's palette keeps its texel (an editor's stroke
        stores the lowest entry of a colour). Indices are the texture's: a
        put of indices replaces an earlier put on any image of the same
        texture, and shows in each of its images."""
        change = name if isinstance(name, Change) else self._container.change_named(name)
        texture = self._container.texture(change.texture)
        width, height = texture.size
        flags = (self.NEAREST if nearest else 0) | (self.KEEP_INDICES if keep_indices else 0)
        label = change.name or f"set {change.set} change {change.index}"
        pil = sys.modules.get("PIL.Image")
        if pil is not None and isinstance(image, pil.Image):
            if image.size != (width, height):
                raise ArgumentError(Status.ARGUMENT, f"{label} is {width}x{height}, the image given is "
                                                     f"{image.size[0]}x{image.size[1]}\n")
            # Named so in the library's later messages (a disagreement).
            self._call(_c.mirabon_edit_set_image_name, os.fsencode(label))
            if image.mode == "P":
                import io
                encoded = io.BytesIO()
                image.save(encoded, format="PNG")
                png = encoded.getvalue()
                self._call(_c.mirabon_edit_put_png, change.set, change.index, png, len(png), flags)
            else:
                rgba = image.convert("RGBA").tobytes()
                self._call(_c.mirabon_edit_put_rgba, change.set, change.index, rgba, len(rgba), flags)
            return
        if isinstance(image, (Image, Indices)):
            data = image.data
        elif isinstance(image, (bytes, bytearray, memoryview)):
            with memoryview(image) as view:
                if view.ndim > 1:
                    # A view with a shape is held to it, as an array is.
                    _check_shape(view.shape or (), label, width, height)
                data = view.tobytes()
        elif hasattr(image, "__array_interface__"):
            data = _array_bytes(image, label, width, height)
        else:
            raise TypeError(f"put takes {_PUT_TAKES}, not {type(image).__name__}")
        self._call(_c.mirabon_edit_set_image_name, os.fsencode(label))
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
        `path` is refused. Frames that change without being edited are
        told as `EditWarning`s and kept in `notes`."""
        where = os.fsencode(path)
        try:
            self._write(_c.mirabon_edit_write_path, where, 0 if overwrite else self.NO_CLOBBER)
        except (ArgumentError, ImageError) as failed:
            number = _write_errno(where, overwrite)
            if number is None or self._container.closed or not self._free.alive:
                raise
            # Python's own error for it, naming the file.
            raise _system_error(failed.status, f"{os.fsdecode(where)}: {failed.message}", number, where) from None

    def to_bytes(self) -> bytes:
        """The edited container's bytes; its notes as `save`'s."""
        data = _lib.c_ubyte_p()
        size = ctypes.c_size_t()
        try:
            self._write(_c.mirabon_edit_write_memory, ctypes.byref(data), ctypes.byref(size))
            return ctypes.string_at(data, size.value)
        finally:
            _c.mirabon_free(data)

    def close(self) -> None:
        """Frees the edit; closing again does nothing."""
        with self._container._lock:
            self._free()

    def __reduce__(self) -> Tuple[object, ...]:
        raise TypeError("a mirabon.Edit cannot be pickled or copied: it lives in its container, open in this "
                        "process; pickle the bytes of to_bytes() instead")

    def __enter__(self) -> "Edit":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


_PUT_TAKES = ("a Pillow image, a numpy array of uint8 (height x width indices, or height x width x 4 RGBA), "
              "bytes, bytearray or memoryview of RGBA or indices, an Image or Indices")


def _array_bytes(image: _Array, label: str, width: int, height: int) -> bytes:
    """An array's elements in C order (a copy where it is not contiguous),
    held to the image's shape."""
    try:
        import numpy
    except ImportError:
        raise TypeError(f"put takes an array through numpy, which is not installed; or {_PUT_TAKES}") from None
    array = numpy.asarray(image)
    if array.dtype != numpy.uint8:
        raise TypeError(f"put takes an array of uint8, not of {array.dtype}")
    _check_shape(array.shape, label, width, height)
    return array.tobytes(order="C")


def _check_shape(shape: Tuple[int, ...], label: str, width: int, height: int) -> None:
    if tuple(shape) not in ((height, width), (height, width, 4)):
        raise ArgumentError(Status.ARGUMENT, f"{label} is {width}x{height}: it takes an array of shape "
                                             f"({height}, {width}) of indices or ({height}, {width}, 4) of RGBA, "
                                             f"not {tuple(shape)}\n")


def _palette_index(value: int) -> int:
    index = _index(value, "a palette")
    if index not in _INT_RANGE:
        raise ArgumentError(Status.ARGUMENT, f"palette {index} is not in the container\n")
    return index
