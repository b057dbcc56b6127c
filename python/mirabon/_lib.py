"""The C interface of libmirabon as ctypes sees it: every structure and every
function's argument and result types, declared here and nowhere else.

A function left undeclared would take and return C ints, which cuts a
handle to 32 bits; so nothing outside this module touches the library
object directly.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Any, Optional, Tuple

c_size_t = ctypes.c_size_t
c_int = ctypes.c_int
c_uint = ctypes.c_uint
c_char_p = ctypes.c_char_p
c_void_p = ctypes.c_void_p
c_ubyte_p = ctypes.POINTER(ctypes.c_ubyte)

# The first version with every name below.
NEEDED = "0.2"

# The most threads a conversion may ask for (MIRABON_MAX_JOBS).
MAX_JOBS = 256


class ContainerInfo(ctypes.Structure):
    _fields_ = [("size", c_size_t), ("version", c_int), ("palette_count", c_int),
                ("texture_count", c_int), ("set_count", ctypes.c_int32)]


class TextureInfo(ctypes.Structure):
    _fields_ = [("size", c_size_t), ("width", c_uint), ("height", c_uint),
                ("bits_per_texel", c_uint), ("indexed", c_int)]


class Change(ctypes.Structure):
    _fields_ = [("frame", c_int), ("palette", c_int), ("texture", c_int)]


TextCallback = ctypes.CFUNCTYPE(None, c_void_p, c_int, ctypes.POINTER(ctypes.c_char), c_size_t)
ProgressCallback = ctypes.CFUNCTYPE(c_int, c_void_p, ctypes.c_uint64, ctypes.c_uint64)
ImageOpen = ctypes.CFUNCTYPE(c_void_p, c_void_p, c_char_p)
ImageWrite = ctypes.CFUNCTYPE(c_int, c_void_p, c_ubyte_p, c_size_t)
ImageClose = ctypes.CFUNCTYPE(c_int, c_void_p)


class ConvertOptions(ctypes.Structure):
    _fields_ = [("size", c_size_t), ("input_path", c_char_p), ("data", c_void_p), ("data_size", c_size_t),
                ("jobs", c_uint), ("budget", ctypes.c_uint64), ("text", TextCallback),
                ("text_context", c_void_p), ("out", c_void_p), ("err", c_void_p),
                ("image_open", ImageOpen), ("image_write", ImageWrite), ("image_close", ImageClose),
                ("image_context", c_void_p),
                # 0.3's: a library before it reads none of these.
                ("progress", ProgressCallback), ("progress_context", c_void_p)]


class EditRecordSummary(ctypes.Structure):
    # mirabon_edit_record_summary: moved_pixels and note came with 0.4, and
    # an older library leaves them as they were set (0, null).
    _fields_ = [("size", c_size_t), ("changed", c_int), ("appended", c_int), ("changed_images", c_uint),
                ("changed_entries", c_uint), ("stored_size", ctypes.c_uint64), ("old_stored_size", ctypes.c_uint64),
                ("moved_pixels", ctypes.c_uint64), ("note", c_char_p)]


_handle = c_void_p
_status = c_int

# name: (result type, argument types). The last six came with 0.2.
_FUNCTIONS = {
    "mirabon_version": (c_char_p, []),
    "mirabon_default_jobs": (c_uint, []),
    "mirabon_create": (_handle, []),
    "mirabon_destroy": (None, [_handle]),
    "mirabon_last_message": (c_char_p, [_handle]),
    "mirabon_open_path": (_status, [_handle, c_char_p]),
    "mirabon_open_memory": (_status, [_handle, c_void_p, c_size_t, c_int]),
    "mirabon_close": (None, [_handle]),
    "mirabon_get_info": (_status, [_handle, ctypes.POINTER(ContainerInfo)]),
    "mirabon_get_texture_info": (_status, [_handle, c_int, ctypes.POINTER(TextureInfo)]),
    "mirabon_get_changes": (_status, [_handle, c_int, ctypes.POINTER(Change), c_size_t,
                                      ctypes.POINTER(c_size_t)]),
    "mirabon_render_rgba": (_status, [_handle, c_int, c_size_t, c_void_p, c_size_t]),
    "mirabon_encode_png": (_status, [_handle, c_int, c_size_t, ctypes.POINTER(c_ubyte_p),
                                     ctypes.POINTER(c_size_t)]),
    "mirabon_free": (None, [c_void_p]),
    "mirabon_convert_options_init": (None, [ctypes.POINTER(ConvertOptions)]),
    "mirabon_convert": (_status, [ctypes.POINTER(ConvertOptions), ctypes.c_char_p, c_size_t]),
    "mirabon_status_string": (c_char_p, [_status]),
    "mirabon_get_change_list": (_status, [_handle, c_int, c_void_p, c_size_t, c_size_t,
                                          ctypes.POINTER(c_size_t)]),
    "mirabon_convert_options_init_sized": (_status, [ctypes.POINTER(ConvertOptions), c_size_t]),
    "mirabon_get_palette_rgba": (_status, [_handle, c_int, c_size_t, c_void_p, c_size_t,
                                           ctypes.POINTER(c_size_t)]),
    "mirabon_image_name": (c_size_t, [c_char_p, c_int, c_int, ctypes.c_char_p, c_size_t]),
}

# 0.3's and later, used where the library has them (has()); the rest of the
# package works on 0.2 without them.
_LATER_FUNCTIONS = {
    "mirabon_set_progress": (None, [_handle, ProgressCallback, c_void_p]),
    "mirabon_render_indices": (_status, [_handle, c_int, c_size_t, c_void_p, c_size_t]),
    "mirabon_get_palette_values": (_status, [_handle, c_int, c_size_t, c_void_p, c_size_t,
                                             ctypes.POINTER(c_size_t)]),
    "mirabon_encode_indexed_png": (_status, [_handle, c_int, c_size_t, ctypes.POINTER(c_ubyte_p),
                                             ctypes.POINTER(c_size_t)]),
    "mirabon_edit_begin": (_status, [_handle, ctypes.POINTER(c_void_p)]),
    "mirabon_edit_free": (None, [c_void_p]),
    "mirabon_edit_message": (c_char_p, [c_void_p]),
    "mirabon_edit_set_image_name": (_status, [c_void_p, c_char_p]),
    "mirabon_edit_put_indices": (_status, [c_void_p, c_int, c_size_t, c_char_p, c_size_t]),
    "mirabon_edit_put_rgba": (_status, [c_void_p, c_int, c_size_t, c_char_p, c_size_t, c_uint]),
    "mirabon_edit_put_png": (_status, [c_void_p, c_int, c_size_t, c_char_p, c_size_t, c_uint]),
    "mirabon_edit_set_palette_rgba": (_status, [c_void_p, c_int, c_char_p, c_size_t, c_uint]),
    "mirabon_edit_set_palette_values": (_status, [c_void_p, c_int, ctypes.POINTER(ctypes.c_uint16), c_size_t]),
    "mirabon_edit_write_path": (_status, [c_void_p, c_char_p, c_uint]),
    "mirabon_edit_write_memory": (_status, [c_void_p, ctypes.POINTER(c_ubyte_p), ctypes.POINTER(c_size_t)]),
    "mirabon_edit_get_texture_summary": (_status, [c_void_p, c_int, ctypes.POINTER(EditRecordSummary)]),
    # 0.4's.
    "mirabon_stop_when_set": (c_int, [c_void_p, ctypes.c_uint64, ctypes.c_uint64]),
}

_present: "set[str]" = set()


def has(function: str) -> bool:
    """Whether the library loaded has `function`."""
    library()
    return function in _present


# Filled in place, read by ctypes without a copy: a new bytes object is the
# caller's alone until it is handed out.
_new_bytes = ctypes.pythonapi.PyBytes_FromStringAndSize
_new_bytes.restype = ctypes.py_object
_new_bytes.argtypes = [c_void_p, ctypes.c_ssize_t]
_bytes_address = ctypes.pythonapi.PyBytes_AsString
_bytes_address.restype = c_void_p
_bytes_address.argtypes = [ctypes.py_object]


def new_bytes(size: int) -> Tuple[bytes, int]:
    """An uninitialised bytes object of `size` bytes and the address of its
    contents, to be filled before anyone else sees it."""
    data: bytes = _new_bytes(None, size)
    return data, bytes_address(data)


def bytes_address(data: bytes) -> int:
    """Where a bytes object's contents lie."""
    return int(_bytes_address(data))


class LibraryNotFound(ImportError):
    """libmirabon could not be loaded."""


_MISSING = ("libmirabon is not installed: install the Debian package libmirabon0 "
            "(or build mirabon and name its libmirabon.so.0 in MIRABON_LIBRARY)")


def _locate() -> str:
    given = os.environ.get("MIRABON_LIBRARY")
    if given:
        return given
    return ctypes.util.find_library("mirabon") or "libmirabon.so.0"


def _load() -> ctypes.CDLL:
    name = _locate()
    try:
        library = ctypes.CDLL(name)
    except OSError as error:
        if os.environ.get("MIRABON_LIBRARY"):
            raise LibraryNotFound(f"MIRABON_LIBRARY names {name}, which cannot be loaded: {error}") from None
        raise LibraryNotFound(_MISSING) from None
    for function, (result, arguments) in _FUNCTIONS.items():
        try:
            entry = getattr(library, function)
        except AttributeError:
            raise LibraryNotFound(f"{name} is a libmirabon older than {NEEDED} (it has no {function}): "
                                  "install libmirabon0 " + NEEDED + " or later") from None
        entry.restype = result
        entry.argtypes = arguments
        _present.add(function)
    for function, (result, arguments) in _LATER_FUNCTIONS.items():
        entry = getattr(library, function, None)
        if entry is not None:
            entry.restype = result
            entry.argtypes = arguments
            _present.add(function)
    return library


_library: Optional[ctypes.CDLL] = None
_loading = threading.Lock()


def library() -> ctypes.CDLL:
    """The library, loaded and declared on first use."""
    global _library
    if _library is None:
        with _loading:
            if _library is None:
                _library = _load()
    return _library


def cancellable() -> bool:
    """Whether the library reads a conversion's progress callback (0.3)."""
    return has("mirabon_set_progress")


def stop_when_set() -> Optional[Any]:
    """The library's own progress callback over an int flag, as a
    ProgressCallback a conversion's options take (called by the library
    without Python); None from a library before 0.4."""
    if not has("mirabon_stop_when_set"):
        return None
    return ProgressCallback(ctypes.cast(library().mirabon_stop_when_set, c_void_p).value or 0)
