"""GFOF texture containers (.gfo2, .gfo3) from Python, through libmirabon.

    import mirabon

    with mirabon.open("examples/demo.gfo3") as container:
        for image in container.images():
            print(image.name, image.width, image.height)
            pixels = image.data          # width * height * 4 bytes of RGBA
            png = image.png()            # the converter's PNG file, byte for byte

    mirabon.convert("examples/demo.gfo3", out_dir="out", on_line=lambda stream, line: print(line, end=""))

Every failure raises a subclass of `mirabon.Error` holding the library's
status and the converter's message for it. A container handle may be used
from any thread; calls on one handle take turns, calls on different handles
run side by side outside the interpreter's lock. `import mirabon.pillow`
lets Pillow open containers as multi-frame images.
"""
from __future__ import annotations

from . import _lib  # noqa: F401 -- mirabon._lib, as before
from ._common import PathLike as PathLike, Source as Source, default_jobs, library_version
from ._lib import LibraryNotFound
from .container import Container, open
from .conversion import Stream, convert
from .edit import Edit, EditWarning
from .errors import (
    ArgumentError, CancelledError, ContainerError, EditError, Error, ExpansionError, FileNotFoundOpenError,
    ImageError, IsADirectoryOpenError, NoChunksError, NoMemoryError, NotADirectoryOpenError, OpenError,
    OutputError, PermissionOpenError, RenderError, Status, TextureError, status_string,
)
from .errors import _open_error as _open_error
from .errors import _rebuild_error as _rebuild_error
from .images import _GREYS as _GREYS
from .images import Change, Image, Indices, Texture, TextureSet
from .tree import extract_tree, pack_tree

__all__ = [
    "ArgumentError", "CancelledError", "Change", "Container", "ContainerError", "Edit", "EditError", "EditWarning",
    "Error", "ExpansionError", "FileNotFoundOpenError", "Image", "ImageError", "Indices", "IsADirectoryOpenError",
    "LibraryNotFound", "NoChunksError", "NoMemoryError", "NotADirectoryOpenError", "OpenError", "OutputError",
    "PermissionOpenError", "RenderError", "Status", "Stream", "Texture", "TextureError", "TextureSet", "convert",
    "default_jobs", "extract_tree", "library_version", "open", "pack_tree", "status_string",
]

__version__ = "0.4"

# The names are the package's, wherever they are made: in help(), in reprs
# and in pickles, which then load by any later layout of the modules.
for _name in __all__:
    _public = globals()[_name]
    if getattr(_public, "__module__", "").startswith(__name__ + ".") and _public is not LibraryNotFound:
        _public.__module__ = __name__
del _name, _public
_rebuild_error.__module__ = __name__  # what a pickled Error names
