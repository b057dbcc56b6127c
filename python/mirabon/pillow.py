"""Containers as Pillow images: importing this module registers the format
"GFOF" with Pillow (after Pillow's own formats, so it is asked last), and
with imageio when imageio is imported. `PIL.Image.open("title.gfo3")`
gives a multi-frame "RGBA" image whose frames are the container's images
in the order the converter writes them (`n_frames`, `seek`, `tell`).

Frames of different sizes share one canvas, as GIF and APNG frames do in
Pillow: the canvas is the widest and the tallest of the frames, each frame
lies at its top left over transparent black, and `info["bbox"]` is the
frame's own rectangle (0, 0, width, height). `open(..., own_size=True)`
gives each frame at its own size instead, as Pillow's TIFF pages are.

Each frame's `info` holds "duration" (milliseconds, by the kit's rule:
frame F begins at F * 1000 / fps, 60 frames a second unless told), "loop"
(0: for ever, as the kit's animations), "bbox", and the container's own
keys "gfof_set", "gfof_frame", "gfof_palette", "gfof_texture" and
"gfof_name" (the converter's file name), named so that no writer of
Pillow's takes them for its own.

`draft("P", None)` (or `open(..., indexed=True)`) gives the frames as "P"
images of the texels' indices with the container's palette in its order,
alpha included; they are at their own size.

A file whose name ends in ".gfo2" or ".gfo3" and cannot be read raises the
`mirabon.Error` that says why (an `OSError`); other files the library does
not take are left to Pillow's other formats.
"""
from __future__ import annotations

import builtins
import contextvars
import importlib.abc
import importlib.machinery
import importlib.util
import os
import sys
import types
from dataclasses import dataclass
from typing import IO, Any, Dict, List, Optional, Tuple, Union

from PIL import Image, ImageFile

import mirabon

FORMAT = "GFOF"
EXTENSIONS = (".gfo2", ".gfo3")
# The chunks a container starts with.
_FIRST_TAGS = (b"GTEX", b"GTPA")


def _accept(prefix: bytes) -> bool:
    # GFOF has no signature; every container starts with its directory or
    # its set table. A stream too short for a chunk header is no other
    # format's either: only a damaged container, which _open takes when its
    # name says it is one (and gives back, reading nothing more, when not).
    return len(prefix) < 8 or prefix[:4] in _FIRST_TAGS


def _path_of(name: object) -> Optional[str]:
    if isinstance(name, (str, bytes, os.PathLike)) and os.fsdecode(name):
        return os.fsdecode(name)
    return None


def _named_as_container(path: Optional[str]) -> bool:
    return path is not None and path.endswith(EXTENSIONS)


@dataclass(frozen=True)
class _Asked:
    """How `open()` was asked to show the container."""
    version: Optional[int] = None
    set: Optional[int] = None
    own_size: bool = False
    indexed: bool = False
    fps: int = 60


_asked: contextvars.ContextVar[Optional[_Asked]] = contextvars.ContextVar("mirabon_pillow_asked", default=None)


def _durations(changes: List[mirabon.Change], fps: int) -> List[int]:
    """Each image's time on screen by the kit's rule: until the next image
    of its set begins. The library gives no set's last frame, so a set's
    last image lasts one frame."""
    def begins(frame: int) -> int:
        return (frame * 2000 + fps) // (2 * fps)

    durations = []
    for k, change in enumerate(changes):
        following = changes[k + 1] if k + 1 < len(changes) else None
        end = following.frame if following is not None and following.set == change.set else change.frame + 1
        durations.append(begins(end) - begins(change.frame))
    return durations


class GfofImageFile(ImageFile.ImageFile):  # type: ignore[misc]
    """A container as a multi-frame image; see the module's description."""

    format = FORMAT
    format_description = "GFOF texture container"
    _close_exclusive_fp_after_loading = False
    fp: Any
    # What an unpickled or copied frame, which has no container, is.
    _container: Optional[mirabon.Container] = None
    _frame = 0
    _loaded = -1
    n_frames = 1
    is_animated = False

    def _open(self) -> None:
        asked = _asked.get() or _Asked()
        path = _path_of(self.filename) or _path_of(getattr(self.fp, "name", None))
        claimed = _named_as_container(path) or _asked.get() is not None
        prefix = self.fp.read(8)
        if not claimed and not (len(prefix) == 8 and prefix[:4] in _FIRST_TAGS):
            raise SyntaxError("not a GFOF container")
        try:
            container = self._open_container(path, asked)
        except mirabon.Error:
            if claimed:
                raise
            raise SyntaxError("not a GFOF container") from None
        try:
            changes = self._chosen(container, asked)
            sizes = [container._sized(c.set, c.index)[1:] for c in changes]
        except mirabon.Error:
            container.close()
            if claimed:
                raise
            raise SyntaxError("not a GFOF container") from None
        if not changes:
            container.close()
            if claimed:
                raise mirabon.ArgumentError(mirabon.Status.ARGUMENT, "the container holds no image\n")
            raise SyntaxError("the container holds no image")
        self._container = container
        self._changes = changes
        self._sizes = sizes
        self._durations = _durations(changes, asked.fps)
        self._canvas = (max(w for w, _ in sizes), max(h for _, h in sizes))
        self._indexed = asked.indexed
        self._own_size = asked.own_size or asked.indexed
        self.mode = "P" if self._indexed else "RGBA"
        self.n_frames = len(changes)
        self.is_animated = len(changes) > 1
        self._frame = -1
        self._loaded = -1
        self._select(0)

    def _open_container(self, path: Optional[str], asked: _Asked) -> mirabon.Container:
        by_name = 2 if path is not None and path.endswith(".gfo2") else 3
        version = asked.version if asked.version is not None else by_name
        if path is not None and os.path.isfile(path):
            # The library reads the directory and the set table from the
            # file, nothing more; a version other than the name's needs the
            # bytes (the library takes a path's version from its name).
            return mirabon.open(path, version=None if version == by_name else version)
        self.fp.seek(0)
        return mirabon.open(self.fp.read(), version=version, name=path)

    @staticmethod
    def _chosen(container: mirabon.Container, asked: _Asked) -> List[mirabon.Change]:
        if asked.set is None:
            return list(container.changes())
        return [c for c in container.set(asked.set).changes if c.has_image]

    def _select(self, frame: int) -> None:
        change = self._changes[frame]
        width, height = self._sizes[frame]
        self._frame = frame
        self._size = (width, height) if self._own_size else self._canvas
        self.info.update({
            "gfof_set": change.set, "gfof_frame": change.frame, "gfof_palette": change.palette,
            "gfof_texture": change.texture, "gfof_name": change.name, "bbox": (0, 0, width, height),
            "duration": self._durations[frame], "loop": 0})
        # Pillow's own loading has nothing to do: load() renders the frame.
        self.tile: List[Any] = []

    def seek(self, frame: int) -> None:
        if not self._seek_check(frame):
            return
        if self._container is None or self._container.closed:
            raise ValueError("Operation on closed image")
        self._select(frame)

    def tell(self) -> int:
        return self._frame

    def draft(self, mode: Optional[str], size: Optional[Tuple[int, int]]) -> Optional[Tuple[str, Tuple[int, ...]]]:
        """Mode "P" gives the frames as indices with the container's
        palette (at their own size), "RGBA" as rendered; the size is
        always the container's."""
        if self._container is None or mode not in ("P", "RGBA") or mode == self.mode:
            return None
        self._indexed = mode == "P"
        self._own_size = self._own_size or self._indexed
        self.mode = mode
        self._loaded = -1
        self._select(self._frame)
        return self.mode, (0, 0) + self.size

    def load(self) -> Any:
        if self._container is not None and self._loaded != self._frame:
            change = self._changes[self._frame]
            if self._indexed:
                indices = self._container.render_indices(change.set, change.index)
                frame = Image.frombuffer("P", indices.size, indices.data, "raw", "P", 0, 1)
                frame.putpalette(self._container.palette(change.set, change.index) or mirabon._GREYS, "RGBA")
            else:
                image = self._container.render(change.set, change.index)
                frame = Image.frombuffer("RGBA", image.size, image.data, "raw", "RGBA", 0, 1)
                if image.size != self.size:
                    canvas = Image.new("RGBA", self.size, (0, 0, 0, 0))
                    canvas.paste(frame, (0, 0))
                    frame = canvas
            frame.load()
            # A frame of the canvas's size maps the rendered bytes; Pillow
            # copies them before anything writes.
            self.im = frame.im
            self.palette = frame.palette.copy() if frame.palette is not None else None
            if self.palette is not None:
                self.palette.dirty = 0
            self.readonly = frame.readonly
            self.pyaccess = None
            self._loaded = self._frame
            # Every frame comes from the library's own reading of the file:
            # a file Pillow opened for it is done with.
            if getattr(self, "_exclusive_fp", False) and self.fp is not None:
                self.fp.close()
                self.fp = None
        return Image.Image.load(self)

    def __setstate__(self, state: List[Any]) -> None:
        # An unpickled frame is that frame alone, without a container.
        Image.Image.__setstate__(self, state)
        self._container = None
        self.tile = []

    def close(self) -> None:
        self._close_container()
        super().close()

    def __exit__(self, *exc_info: object) -> None:
        # As Pillow's other multi-frame formats close their file there.
        super().__exit__(*exc_info)
        self._close_container()

    def _close_container(self) -> None:
        if self._container is not None:
            self._container.close()


Source = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes]]


def open(source: Source, version: Optional[int] = None, set: Optional[int] = None, own_size: bool = False,
         indexed: bool = False, fps: int = 60) -> GfofImageFile:
    """Opens a container as `PIL.Image.open` does, with what a name cannot
    say: `version` (2 or 3; else from the name as the converter takes it),
    one `set` alone as its own animation, frames at their `own_size`
    rather than on one canvas, `indexed` ("P") frames, and the frame rate
    of "duration" (`fps`, 1 to 1000). Any failure raises its mirabon.Error."""
    if not 1 <= fps <= 1000:
        raise mirabon.ArgumentError(mirabon.Status.ARGUMENT, f"fps must be from 1 to 1000, not {fps}\n")
    path = _path_of(source)
    fp: IO[bytes] = builtins.open(os.fsdecode(source), "rb") if path is not None else source  # type: ignore
    token = _asked.set(_Asked(version, set, own_size, indexed, fps))
    try:
        image = GfofImageFile(fp, path or "")
    except BaseException:
        if path is not None:
            fp.close()
        raise
    finally:
        _asked.reset(token)
    image._exclusive_fp = path is not None
    return image


def _register_imageio() -> None:
    """imageio (Debian's 2.4) has a fixed list of Pillow's formats: the
    container's is added to it."""
    import imageio
    from imageio.plugins.pillow import PillowFormat
    name = FORMAT + "-PIL"
    if name in imageio.formats.get_format_names():
        return
    found = PillowFormat(name, GfofImageFile.format_description, " ".join(EXTENSIONS), "iI")
    found._plugin_id = FORMAT
    imageio.formats.add_format(found)


class _AfterImageio(importlib.abc.MetaPathFinder):
    """Registers the format with imageio once imageio is imported: importing
    it here would cost every Pillow user numpy's import."""

    def find_spec(self, name: str, path: object, target: object = None) -> Optional[importlib.machinery.ModuleSpec]:
        if name != "imageio":
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(name)
        if spec is None or spec.loader is None:
            return spec
        loader = spec.loader
        run = loader.exec_module

        def exec_module(module: types.ModuleType) -> None:
            run(module)
            _register_imageio()

        loader.exec_module = exec_module  # type: ignore[assignment]
        return spec


# Pillow's own formats first: this one has no signature, so it is asked
# only about what none of them takes.
Image.init()
Image.register_open(FORMAT, GfofImageFile, _accept)
Image.register_extensions(FORMAT, list(EXTENSIONS))
Image.register_mime(FORMAT, "application/x-gfof")
if "imageio" in sys.modules:
    _register_imageio()
else:
    sys.meta_path.insert(0, _AfterImageio())

__all__ = ["GfofImageFile", "FORMAT", "EXTENSIONS", "open"]

