#!/usr/bin/python3
"""Lists the texture sets of a GFOF container and the changes of each, in
the converter's words, through libmirabon; given a set and a change, saves
that change's PNG as well.

    list_sets.py CONTAINER [SET CHANGE OUTPUT.png]

The library is the file MIRABON_LIBRARY names, else libmirabon.so.0 as the
dynamic loader finds it. Python's standard library alone: ctypes.
"""
import ctypes
import os
import sys


class ContainerInfo(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("version", ctypes.c_int),
                ("palette_count", ctypes.c_int), ("texture_count", ctypes.c_int),
                ("set_count", ctypes.c_int32)]


class TextureInfo(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("width", ctypes.c_uint), ("height", ctypes.c_uint),
                ("bits_per_texel", ctypes.c_uint), ("indexed", ctypes.c_int)]


class Change(ctypes.Structure):
    _fields_ = [("frame", ctypes.c_int), ("palette", ctypes.c_int), ("texture", ctypes.c_int)]


def load_library():
    lib = ctypes.CDLL(os.environ.get("MIRABON_LIBRARY", "libmirabon.so.0"))
    handle = ctypes.c_void_p
    lib.mirabon_version.restype = ctypes.c_char_p
    lib.mirabon_create.restype = handle
    lib.mirabon_destroy.argtypes = [handle]
    lib.mirabon_last_message.argtypes = [handle]
    lib.mirabon_last_message.restype = ctypes.c_char_p
    lib.mirabon_open_path.argtypes = [handle, ctypes.c_char_p]
    lib.mirabon_get_info.argtypes = [handle, ctypes.POINTER(ContainerInfo)]
    lib.mirabon_get_texture_info.argtypes = [handle, ctypes.c_int, ctypes.POINTER(TextureInfo)]
    lib.mirabon_get_changes.argtypes = [handle, ctypes.c_int, ctypes.POINTER(Change), ctypes.c_size_t,
                                        ctypes.POINTER(ctypes.c_size_t)]
    lib.mirabon_encode_png.argtypes = [handle, ctypes.c_int, ctypes.c_size_t,
                                       ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte)),
                                       ctypes.POINTER(ctypes.c_size_t)]
    lib.mirabon_free.argtypes = [ctypes.c_void_p]
    return lib


class Failure(Exception):
    pass


def check(lib, container, status):
    """A status other than 0 raises, with the library's message."""
    if status != 0:
        raise Failure(lib.mirabon_last_message(container).decode(errors="replace"))


def changes_of(lib, container, set_index):
    count = ctypes.c_size_t()
    check(lib, container, lib.mirabon_get_changes(container, set_index, None, 0, ctypes.byref(count)))
    changes = (Change * count.value)()
    check(lib, container, lib.mirabon_get_changes(container, set_index, changes, count, ctypes.byref(count)))
    return list(changes)


def encode_png(lib, container, set_index, change):
    data = ctypes.POINTER(ctypes.c_ubyte)()
    size = ctypes.c_size_t()
    check(lib, container, lib.mirabon_encode_png(container, set_index, change, ctypes.byref(data),
                                                 ctypes.byref(size)))
    try:
        return ctypes.string_at(data, size.value)
    finally:
        lib.mirabon_free(data)


def main(argv):
    if len(argv) not in (2, 5):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    lib = load_library()
    container = lib.mirabon_create()
    if not container:
        print("out of memory", file=sys.stderr)
        return 1
    try:
        check(lib, container, lib.mirabon_open_path(container, os.fsencode(argv[1])))
        info = ContainerInfo(size=ctypes.sizeof(ContainerInfo))
        check(lib, container, lib.mirabon_get_info(container, ctypes.byref(info)))
        print(f"libmirabon {lib.mirabon_version().decode()}")
        print(f"{argv[1]}: version {info.version}, {info.palette_count} palettes, "
              f"{info.texture_count} textures, {info.set_count} texture sets")
        for set_index in range(max(info.set_count, 0)):
            for change in changes_of(lib, container, set_index):
                line = f"{set_index}: frame {change.frame}: palette {change.palette}, texture {change.texture}"
                if change.texture != -1:
                    texture = TextureInfo(size=ctypes.sizeof(TextureInfo))
                    check(lib, container, lib.mirabon_get_texture_info(container, change.texture,
                                                                       ctypes.byref(texture)))
                    line += f" ({texture.width}x{texture.height}, {texture.bits_per_texel} bpp)"
                print(line)
        if len(argv) == 5:
            set_index, change = int(argv[2]), int(argv[3])
            png = encode_png(lib, container, set_index, change)
            with open(argv[4], "wb") as out:
                out.write(png)
            print(f"set {set_index} change {change}: {len(png)} bytes of PNG in {argv[4]}")
        return 0
    except Failure as failure:
        sys.stderr.write(str(failure))
        return 1
    finally:
        lib.mirabon_destroy(container)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
