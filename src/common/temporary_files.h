// Temporary files and the signals that end a run: every file the kit
// writes lies under a temporary name until it is whole, and a signal must
// never leave one behind.
//
// The first SIGINT, SIGTERM or SIGHUP only marks the run interrupted: the
// commands see it, stop starting work, remove their temporaries themselves,
// print what they did and end with 128 + the signal. A second one removes
// every temporary still held, from the handler, and ends the process by
// the signal itself. SIGXFSZ is ignored, so that a write past the size
// limit fails as a write and its file is removed like any other.
#pragma once

// Installs the handlers; false when one could not be installed.
bool watch_signals();

// The signal that interrupted the run, 0 while none has.
int interruption();

// Marks the run interrupted by `signal` as the handler does, for callers
// that stop a run themselves (and for tests).
void interrupt_run(int signal);

// Creates a temporary file from `path`, a name ending in XXXXXX that is
// made unique in place as mkstemp makes it but with the mode a new file
// gets (0666 less the umask), registered for removal on a
// hard stop before it exists: the open descriptor, or -1 with errno set.
// `*slot` is its place in the table, or -1 when the table is full or the
// name too long for it (the file is then only removed by its writer).
int create_temporary(char* path, int* slot);
// The file has been renamed or removed by its writer.
void release_temporary(int slot);

// Unlinks every temporary held, after which none is made: the process is
// ending. Async-signal-safe.
void remove_temporaries();
