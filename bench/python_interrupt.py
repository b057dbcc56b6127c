"""Ctrl-C against mirabon.convert on the main thread: a child converts
CONTAINER at JOBS threads; a moment after it has begun, SIGINT is sent, and
the time from the signal to the child's KeyboardInterrupt is measured
(CLOCK_MONOTONIC, one clock for both processes). Prints one time in ns a
round.

    python3 python_interrupt.py CONTAINER OUT_DIR JOBS ROUNDS
"""
import os
import shutil
import signal
import subprocess
import sys
import time

CHILD = r"""
import sys, time, mirabon
print("go", flush=True)
try:
    mirabon.convert(sys.argv[1], out_dir=sys.argv[2], jobs=int(sys.argv[3]), on_line=lambda s, l: None)
except KeyboardInterrupt:
    print(time.monotonic_ns(), flush=True)
"""


def main() -> None:
    path, out_dir, jobs, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    for _ in range(rounds):
        shutil.rmtree(out_dir, ignore_errors=True)
        os.makedirs(out_dir)  # as a package before 0.4's made it
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, out_dir, jobs], stdout=subprocess.PIPE, text=True)
        assert child.stdout is not None
        if child.stdout.readline() != "go\n":
            sys.exit("python_interrupt: the child did not start")
        time.sleep(0.15)
        sent = time.monotonic_ns()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
        if not out.strip():
            sys.exit("python_interrupt: the conversion ended before the signal came; use a larger container")
        print(int(out.split()[-1]) - sent)
    shutil.rmtree(out_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
