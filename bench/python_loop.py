"""The Python package's loop over a container, timed as bench/library_loop.c
times the C library's: the open and the loop. Prints "wall_ns cpu_ns images
bytes".

    python3 python_loop.py CONTAINER          for image in container.images()
    python3 python_loop.py --into CONTAINER   every change rendered into one
                                              buffer of the largest texture's size
                                              (render_into)
"""
import sys
import time

import mirabon


def images(container: mirabon.Container):
    images = size = 0
    for image in container.images():
        images += 1
        size += len(image.data)
    return images, size


def into_one_buffer(container: mirabon.Container):
    images = size = 0
    room = bytearray(max((t.width * t.height * 4 for t in container.textures), default=0))
    for change in container.changes():
        width, height = container.render_into(change.set, change.index, room)
        images += 1
        size += width * height * 4
    return images, size


def main(arguments) -> None:
    loop = into_one_buffer if arguments[0] == "--into" else images
    wall, cpu = time.perf_counter_ns(), time.process_time_ns()
    with mirabon.open(arguments[-1]) as container:
        count, size = loop(container)
    cpu_end, wall_end = time.process_time_ns(), time.perf_counter_ns()
    print(wall_end - wall, cpu_end - cpu, count, size)


if __name__ == "__main__":
    main(sys.argv[1:])
