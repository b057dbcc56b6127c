"""Whole conversions, as the command line makes them (`convert`), with the
converter's text cut into lines and Ctrl-C turned into the library's
cancellation."""
from __future__ import annotations

import ctypes
import enum
import os
import signal
import sys
import threading
from types import FrameType
from typing import Callable, List, Optional, Tuple, Union

from . import _lib
from ._common import PathLike, _Borrowed, _c, _index, _read_file
from .errors import ArgumentError, Error, Status, _open_error, _system_error


class Stream(enum.IntEnum):
    """Which of a conversion's text streams a line belongs to."""
    OUT = 1  # progress lines
    ERR = 2  # messages



def _c_stream(name: str) -> int:
    """The C library's own stdout or stderr (FILE *)."""
    return ctypes.c_void_p.in_dll(ctypes.CDLL(None), name).value or 0


class _Lines:
    """Cuts the library's text into whole lines for `on_line`; the first
    exception `on_line` raises is kept to be raised when the run is over."""

    def __init__(self, on_line: Callable[[Stream, str], None]) -> None:
        self.on_line = on_line
        self.pending = {Stream.OUT: b"", Stream.ERR: b""}
        self.raised: Optional[BaseException] = None

    def text(self, _context: Optional[int], stream: int, data: "ctypes._Pointer[ctypes.c_char]", size: int) -> None:
        which = Stream(stream)
        pending = self.pending[which] + ctypes.string_at(data, size)
        lines = pending.split(b"\n")
        self.pending[which] = lines.pop()
        for line in lines:
            self.send(which, line + b"\n")

    def send(self, stream: Stream, line: bytes) -> None:
        if self.raised is not None:
            return
        try:
            self.on_line(stream, line.decode(errors="surrogateescape"))
        except BaseException as raised:  # noqa: B902 -- raised again after the run
            self.raised = raised

    def finish(self) -> None:
        for stream, rest in self.pending.items():
            if rest:
                self.send(stream, rest)
        if self.raised is not None:
            raise self.raised


class _Interruption:
    """Ctrl-C during a conversion, turned into the library's cancellation,
    with a library before 0.4 (which has no mirabon_stop_when_set).

    Python runs its signal handlers only on the main thread, between
    bytecodes, so a KeyboardInterrupt would land inside a text callback
    (lost, with the line it was printing) or only once the library
    returned. While the conversion runs, SIGINT is noted instead, and
    the signal's wakeup descriptor (written by the interpreter's C handler
    the moment the signal comes, whatever thread runs) is what the
    progress callback reads to ask the library to stop. Afterwards the
    process's own handler and descriptor are put back, and the caller
    raises KeyboardInterrupt."""

    def __init__(self) -> None:
        self.interrupted = False
        self.active = False
        self._reader = self._writer = -1
        self._old_handler: Union[Callable[[int, Optional[FrameType]], object], int, None] = None
        self._old_wakeup = -1

    def __enter__(self) -> "_Interruption":
        if threading.current_thread() is not threading.main_thread() or \
                signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
            return self  # the caller's own arrangement stays
        self._reader, self._writer = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            self._old_wakeup = signal.set_wakeup_fd(self._writer, warn_on_full_buffer=False)
        except ValueError:
            self._close_pipe()
            return self
        self._old_handler = signal.signal(signal.SIGINT, self._note)
        self.active = True
        return self

    def _note(self, _number: int, _frame: Optional[FrameType]) -> None:
        self.interrupted = True

    def progress(self, _context: Optional[int], _done: int, _total: int) -> int:
        """0 to go on, 1 once SIGINT has come."""
        if not self.interrupted:
            try:
                woken = os.read(self._reader, 64)
            except BlockingIOError:
                woken = b""
            if signal.SIGINT in woken:
                self.interrupted = True
        return 1 if self.interrupted else 0

    def __exit__(self, *exc_info: object) -> None:
        if not self.active:
            return
        # A SIGINT noted by the interpreter but not yet handled is handled
        # at this call's start, by _note: the process's handler is put back
        # only after.
        signal.set_wakeup_fd(self._old_wakeup)
        signal.signal(signal.SIGINT, self._old_handler)
        self._close_pipe()
        self.active = False

    def _close_pipe(self) -> None:
        for descriptor in (self._reader, self._writer):
            if descriptor >= 0:
                os.close(descriptor)
        self._reader = self._writer = -1


def _jobs(jobs: Optional[int]) -> int:
    """The threads asked for, 0 for the default; one rule for every refusal."""
    if jobs is None:
        return 0
    count = _index(jobs, "jobs")
    if not 1 <= count <= _lib.MAX_JOBS:
        raise ArgumentError(Status.ARGUMENT, f"jobs must be from 1 to {_lib.MAX_JOBS} (or None), not {count}\n")
    return count


def convert(path: PathLike, out_dir: Optional[PathLike] = None, jobs: Optional[int] = None,
            on_line: Optional[Callable[[Stream, str], None]] = None, budget: Optional[int] = None) -> None:
    """Converts a whole container exactly as the command line does.

    The images are written beside the input, named from its path, or into
    `out_dir` (made, with the folders above it, when missing), named as if
    the input lay there. `jobs` threads (1 to 256;
    None: one per processor; anything else raises `ArgumentError`). Each
    line of text the converter prints is given to `on_line(stream, line)`
    (`Stream.OUT` or `Stream.ERR`, the line with its newline), on this
    thread or a library thread, never two at once; without `on_line` the
    text goes to the process's standard output and error as the
    converter's does. A failure raises its `Error` with the converter's
    last words. Ctrl-C stops the conversion where it is (no image is left
    half-written) and raises KeyboardInterrupt, every line printed until
    then delivered; on the main thread, whatever a signal handler raises
    meanwhile stops it the same way and is raised.
    """
    threads = _jobs(jobs)
    if out_dir is not None:
        _make_folder(os.fsencode(out_dir))
    options = _lib.ConvertOptions()
    _c.mirabon_convert_options_init_sized(ctypes.byref(options), ctypes.sizeof(options))
    options.jobs = threads
    borrowed = None
    if out_dir is None:
        options.input_path = os.fsencode(path)
    else:
        options.input_path = os.path.join(os.fsencode(out_dir), os.path.basename(os.fsencode(path)))
        try:
            borrowed = _read_file(path)
        except OSError:
            options.input_path = os.fsencode(path)  # the converter's message for it
        else:
            options.data, options.data_size = borrowed.address, borrowed.size
    options.budget = budget or 0
    lines = None
    if on_line is not None:
        lines = _Lines(on_line)
        options.text = _lib.TextCallback(lines.text)
    else:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
        options.out, options.err = _c_stream("stdout"), _c_stream("stderr")
    message = ctypes.create_string_buffer(1 << 16)
    interruption = _Interruption()
    raised: Optional[BaseException] = None
    stopper = _lib.stop_when_set()
    try:
        if stopper is not None and threading.current_thread() is threading.main_thread():
            status, raised = _convert_watched(options, message, stopper, borrowed)
        else:
            with interruption:
                if interruption.active and _lib.cancellable():
                    options.progress = _lib.ProgressCallback(interruption.progress)
                status = _c.mirabon_convert(ctypes.byref(options), message, len(message))
    finally:
        if borrowed is not None:
            borrowed.release()
        if on_line is None:
            _libc_flush()
    if lines is not None:
        try:
            lines.finish()
        except BaseException:
            if not interruption.interrupted and raised is None:
                raise
    if raised is not None:
        raise raised
    if interruption.interrupted:
        raise KeyboardInterrupt
    if status != 0:
        text = message.value.decode(errors="surrogateescape")
        if status == Status.OPEN and borrowed is None:
            raise _open_error(text, os.fsencode(path))
        raise Error.of(status, text)


# How long the main thread's waits last while a conversion runs: a signal
# that came to another thread is handled at most this late.
_WAKE = 0.02


def _convert_watched(options: _lib.ConvertOptions, message: "ctypes.Array[ctypes.c_char]", stopper: object,
                     borrowed: Optional[_Borrowed]) -> Tuple[int, Optional[BaseException]]:
    """The conversion on a thread of its own while the main thread waits in
    short timed waits, between which Python runs its signal handlers.
    Whatever they raise (KeyboardInterrupt) sets the flag the library's own
    progress callback reads, and the conversion stops where it is: the
    library's threads never wait for the interpreter. Gives the status and
    what was raised."""
    flag = ctypes.c_int(0)
    options.progress = stopper
    options.progress_context = ctypes.addressof(flag)
    # What the library reads stays alive with the thread, whatever the main
    # thread is made to do meanwhile.
    held = (options, message, flag, borrowed.data if borrowed is not None else None)
    return _watched(lambda: int(_c.mirabon_convert(ctypes.byref(held[0]), held[1], len(held[1]))), flag,
                    "mirabon.convert")


def _watched(call: Callable[[], int], flag: "ctypes.c_int", name: str) -> Tuple[int, Optional[BaseException]]:
    """`call`, a library call whose progress callback is
    mirabon_stop_when_set over `flag`, on a thread of its own while the
    main thread waits in short timed waits; what a signal handler raises
    there sets `flag`, and the call is waited for before it is given back.
    `call` holds what the library reads, alive with the thread. Gives the
    status (CANCELLED when the call gave none) and what was raised."""
    status: List[int] = []
    done = threading.Event()

    def run() -> None:
        try:
            status.append(call())
        finally:
            done.set()

    raised: Optional[BaseException] = None
    worker = threading.Thread(target=run, name=name, daemon=True)
    worker.start()
    try:
        while not done.wait(_WAKE):
            pass
    except BaseException as caught:  # noqa: B902 -- raised again once the library has stopped
        raised = caught
    finally:
        flag.value = 1
        # The library reads the options and the buffers until it returns.
        while not done.is_set():
            try:
                done.wait()
            except BaseException:  # noqa: B902 -- a second Ctrl-C: the stop is on its way
                pass
    worker.join()
    return (status[0] if status else Status.CANCELLED), raised


def _make_folder(folder: bytes) -> None:
    """`out_dir` and the folders above it made as the kit's -o makes them."""
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as system:
        raise _system_error(Status.IMAGE, f"{os.fsdecode(folder)}: cannot be made: {system.strerror}\n",
                            system.errno, folder) from None


def _libc_flush() -> None:
    libc = ctypes.CDLL(None)
    libc.fflush.argtypes = [ctypes.c_void_p]
    libc.fflush(None)
