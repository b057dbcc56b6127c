"""The Python package's loop over a container, `for image in
container.images()`, timed as bench/library_loop.c times the C library's:
the open and the loop. Prints "wall_ns cpu_ns images bytes".
    python3 python_loop.py CONTAINER"""
import sys
import time

import mirabon


def main(path: str) -> None:
    wall, cpu = time.perf_counter_ns(), time.process_time_ns()
    images = size = 0
    with mirabon.open(path) as container:
        for image in container.images():
            images += 1
            size += len(image.data)
    cpu_end, wall_end = time.process_time_ns(), time.perf_counter_ns()
    print(wall_end - wall, cpu_end - cpu, images, size)


if __name__ == "__main__":
    main(sys.argv[1])
