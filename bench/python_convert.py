"""mirabon.convert on the main thread, timed alone (without the
interpreter's start): prints "wall_ns" as its last line.

    python3 python_convert.py CONTAINER OUT_DIR JOBS

The converter's text goes to the process's streams, as the command line's.
"""
import sys
import time

import mirabon


def main() -> None:
    path, out_dir, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    began = time.perf_counter_ns()
    mirabon.convert(path, out_dir=out_dir, jobs=jobs)
    took = time.perf_counter_ns() - began
    print(took)


if __name__ == "__main__":
    main()
