"""Containers as Pillow images: importing this module registers the format
"GFOF" with Pillow, so `PIL.Image.open("title.gfo3")` gives a multi-frame
"RGBA" image whose frames are the container's images in the order the
converter writes them (`n_frames`, `seek`, `tell`).

Frames of different sizes share one canvas, as GIF and APNG frames do in
Pillow: the canvas is the widest and the tallest of the frames, each frame
lies at its top left over transparent black, and `info["bbox"]` is the
frame's own rectangle (0, 0, width, height). A container whose images are
all of one size has a canvas of exactly that size. Each frame's `info`
also holds "set", "frame", "palette", "texture" and "name" (the
converter's file name).

A file whose name ends in ".gfo2" or ".gfo3" and cannot be read raises the
`mirabon.Error` that says why; other files the library does not take are
left to Pillow's other formats.
"""
from __future__ import annotations

import os
from typing import List, Optional

from PIL import Image, ImageFile

import mirabon

FORMAT = "GFOF"
EXTENSIONS = (".gfo2", ".gfo3")


def _accept(prefix: bytes) -> bool:
    # No signature: a first chunk header, its length at least its own 8 bytes.
    return len(prefix) >= 8 and int.from_bytes(prefix[4:8], "big") >= 8


def _named_as_container(filename: object) -> bool:
    return isinstance(filename, (str, bytes, os.PathLike)) and \
        os.fsdecode(filename).endswith(EXTENSIONS)


class GfofImageFile(ImageFile.ImageFile):
    """A container as a multi-frame image; see the module's description."""

    format = FORMAT
    format_description = "GFOF texture container"
    _close_exclusive_fp_after_loading = False

    def _open(self) -> None:
        filename = self.filename if isinstance(self.filename, (str, bytes, os.PathLike)) else None
        try:
            if filename:
                # A name given as bytes is still a name: mirabon.open reads bytes as a container.
                container = mirabon.open(os.fsdecode(filename))
            else:
                self.fp.seek(0)
                container = mirabon.open(self.fp.read(), version=3)
        except mirabon.Error:
            if _named_as_container(filename):
                raise
            raise SyntaxError("not a GFOF container")
        try:
            changes: List[mirabon.Change] = list(container.changes())
            if not changes:
                raise SyntaxError("the container holds no image")
            sizes = [container.texture(c.texture).size for c in changes]
        except mirabon.Error:
            container.close()
            if _named_as_container(filename):
                raise
            raise SyntaxError("not a GFOF container")
        except SyntaxError:
            container.close()
            raise
        self._container = container
        self._changes = changes
        self._sizes = sizes
        self._size = (max(w for w, _ in sizes), max(h for _, h in sizes))
        self.mode = "RGBA"
        self.n_frames = len(changes)
        self.is_animated = len(changes) > 1
        self._frame = -1
        self._loaded = -1
        self._select(0)

    def _select(self, frame: int) -> None:
        change = self._changes[frame]
        width, height = self._sizes[frame]
        self._frame = frame
        self.info.update({"set": change.set, "frame": change.frame, "palette": change.palette,
                          "texture": change.texture, "name": change.name, "bbox": (0, 0, width, height)})
        # Pillow's own loading has nothing to do: load() renders the frame.
        self.tile: list = []

    def seek(self, frame: int) -> None:
        if not self._seek_check(frame):
            return
        self._select(frame)

    def tell(self) -> int:
        return self._frame

    def load(self):
        if self._loaded != self._frame:
            image = self._container.render(self._changes[self._frame].set, self._changes[self._frame].index)
            frame = Image.frombuffer("RGBA", image.size, image.data, "raw", "RGBA", 0, 1)
            if image.size != self.size:
                canvas = Image.new("RGBA", self.size, (0, 0, 0, 0))
                canvas.paste(frame, (0, 0))
                frame = canvas
            # A frame of the canvas's size maps the rendered bytes; Pillow
            # copies them before anything writes.
            self.im = frame.im
            self.readonly = frame.readonly
            self.pyaccess = None
            self._loaded = self._frame
        return Image.Image.load(self)

    def close(self) -> None:
        self._close_container()
        super().close()

    def __exit__(self, *exc_info) -> None:
        # As Pillow's other multi-frame formats close their file there.
        super().__exit__(*exc_info)
        self._close_container()

    def _close_container(self) -> None:
        container: Optional[mirabon.Container] = getattr(self, "_container", None)
        if container is not None:
            container.close()


Image.register_open(FORMAT, GfofImageFile, _accept)
Image.register_extensions(FORMAT, list(EXTENSIONS))
Image.register_mime(FORMAT, "application/x-gfof")

__all__ = ["GfofImageFile", "FORMAT", "EXTENSIONS"]
