"""A mod project: a game's tree of containers extracted into a work folder
with its manifest, and packed back into a mod folder, only what changed.
The library's tree calls, the very code `mirabon-kit extract -o WORK GAME`
and `mirabon-kit pack --images WORK GAME MOD` run."""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Any, Callable, Iterable, Optional

from . import _lib
from ._common import PathLike, _index
from .conversion import Stream, _jobs, _Lines, _watched
from .errors import ArgumentError, Error, Status

_INDEXED, _PALETTES, _NO_CLOBBER = 0x1, 0x2, 0x4
_ALL, _IGNORE_MANIFEST, _FORCE, _DRY_RUN, _NEAREST, _PALETTES_FROM_IMAGES = 0x8, 0x10, 0x20, 0x40, 0x80, 0x100


class _TreeOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("jobs", ctypes.c_uint),
                ("names", ctypes.POINTER(ctypes.c_char_p)), ("name_count", ctypes.c_size_t),
                ("sets", ctypes.POINTER(ctypes.c_int32)), ("set_count", ctypes.c_size_t),
                ("flags", ctypes.c_uint), ("text", _lib.TextCallback), ("text_context", ctypes.c_void_p),
                ("progress", _lib.ProgressCallback), ("progress_context", ctypes.c_void_p)]


_OPTIONS = ctypes.POINTER(_TreeOptions)
_CALLS = {
    "mirabon_tree_options_init_sized": (ctypes.c_int, [_OPTIONS, ctypes.c_size_t]),
    "mirabon_extract_tree": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, _OPTIONS, ctypes.c_char_p,
                                            ctypes.c_size_t]),
    "mirabon_pack_tree": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, _OPTIONS,
                                         ctypes.c_char_p, ctypes.c_size_t]),
}


def _call(name: str) -> Any:
    """The library's function, declared; a library before 0.4 has none."""
    function = getattr(_lib.library(), name, None)
    if function is None:
        raise _lib.LibraryNotFound(f"the libmirabon loaded is older than 0.4 (it has no {name}): "
                                   "install libmirabon0 0.4 or later")
    function.restype, function.argtypes = _CALLS[name]
    return function


def _printed(stream: Stream, line: str) -> None:
    target = sys.stdout if stream == Stream.OUT else sys.stderr
    if target is not None:
        target.write(line)


def _run(call: str, folders: Iterable[PathLike], flags: int, names: Iterable[str], sets: Iterable[int],
         jobs: Optional[int], on_line: Optional[Callable[[Stream, str], None]]) -> None:
    options = _TreeOptions()
    _call("mirabon_tree_options_init_sized")(ctypes.byref(options), ctypes.sizeof(options))
    options.jobs = _jobs(jobs)
    patterns = [os.fsencode(name) for name in names]
    if any(not pattern for pattern in patterns):
        raise ArgumentError(Status.ARGUMENT, "an empty name pattern\n")
    chosen = [_index(number, "a set") for number in sets]
    if any(not 0 <= number < (1 << 31) for number in chosen):
        raise ArgumentError(Status.ARGUMENT, "sets are from 0 to 2147483647\n")
    name_array = (ctypes.c_char_p * max(len(patterns), 1))(*patterns)
    set_array = (ctypes.c_int32 * max(len(chosen), 1))(*chosen)
    options.names, options.name_count = ctypes.cast(name_array, ctypes.POINTER(ctypes.c_char_p)), len(patterns)
    options.sets, options.set_count = ctypes.cast(set_array, ctypes.POINTER(ctypes.c_int32)), len(chosen)
    options.flags = flags
    lines = _Lines(on_line if on_line is not None else _printed)
    options.text = _lib.TextCallback(lines.text)
    message = ctypes.create_string_buffer(1 << 16)
    function = _call(call)
    arguments = [os.fsencode(folder) for folder in folders]
    # Stopped from the main thread's Ctrl-C as convert is: the library on a
    # thread of its own, its own callback reading the flag.
    flag = ctypes.c_int(0)
    options.progress = _lib.stop_when_set()
    options.progress_context = ctypes.addressof(flag)
    held = (options, message, flag, arguments, function)

    def run() -> int:
        return int(held[4](*held[3], ctypes.byref(held[0]), held[1], len(held[1])))

    raised: Optional[BaseException] = None
    if threading.current_thread() is threading.main_thread():
        status, raised = _watched(run, flag, "mirabon." + call[len("mirabon_"):])
    else:
        status = run()
    try:
        lines.finish()
    except BaseException:  # noqa: B902 -- what the main thread raised comes first
        if raised is None:
            raise
    if raised is not None:
        raise raised
    if status != 0:
        raise Error.of(status, message.value.decode(errors="surrogateescape"))


def extract_tree(game: PathLike, work: PathLike, *, names: Iterable[str] = (), sets: Iterable[int] = (),
                 jobs: Optional[int] = None, indexed: bool = False, palettes: bool = False,
                 no_clobber: bool = False, on_line: Optional[Callable[[Stream, str], None]] = None) -> None:
    """Every container below the folder `game` (names ending .gfo2 or .gfo3,
    and those matching a pattern of `names`), its images written below
    `work` at the container's own path, and work/mirabon-manifest.json
    merged with what was written: `mirabon-kit extract -o WORK GAME`, with
    `--name`, `--set`, `-j`, `--indexed`, `--palettes` and `--no-clobber`.

    Each line the kit prints goes to `on_line(stream, line)`, else to
    sys.stdout and sys.stderr. A container that fails raises
    `ContainerError` once the others are done, its message naming each
    failure by path; a damaged manifest or unusable arguments raise too.
    On the main thread, Ctrl-C stops it as it stops `convert`: no container
    is begun after it, the image being written is dropped, and
    KeyboardInterrupt is raised with every file left whole and the
    manifest recording only the containers extracted whole.
    """
    flags = (_INDEXED if indexed else 0) | (_PALETTES if palettes else 0) | (_NO_CLOBBER if no_clobber else 0)
    _run("mirabon_extract_tree", (game, work), flags, names, sets, jobs, on_line)


def pack_tree(work: PathLike, game: PathLike, mod: PathLike, *, names: Iterable[str] = (),
              jobs: Optional[int] = None, all: bool = False, ignore_manifest: bool = False,
              force: bool = False, dry_run: bool = False, nearest: bool = False,
              palettes_from_images: bool = False,
              on_line: Optional[Callable[[Stream, str], None]] = None) -> None:
    """Each container below `game` whose images or palette files under
    `work` changed since extraction, packed into `mod` at the same path:
    `mirabon-kit pack --images WORK GAME MOD`, with `--all`,
    `--ignore-manifest`, `--force`, `--dry-run`, `--nearest`,
    `--palettes-from-images`, `--name` and `-j`.

    Lines as for `extract_tree`. A container refused (one that is not the
    container its images came from, an image it cannot take, an output that
    exists without `force`) raises `EditError` once the others are done.
    Ctrl-C as for `extract_tree`: the container being written is dropped.
    """
    flags = ((_ALL if all else 0) | (_IGNORE_MANIFEST if ignore_manifest else 0) | (_FORCE if force else 0) |
             (_DRY_RUN if dry_run else 0) | (_NEAREST if nearest else 0) |
             (_PALETTES_FROM_IMAGES if palettes_from_images else 0))
    _run("mirabon_pack_tree", (work, game, mod), flags, names, (), jobs, on_line)
