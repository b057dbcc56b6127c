"""The Python package's loop over a container, timed as bench/library_loop.c
times the C library's: the open and the loop. Prints "wall_ns cpu_ns images
bytes".

    python3 python_loop.py CONTAINER          for image in container.images()
    python3 python_loop.py --into CONTAINER   every change rendered into one
                                              buffer of the largest texture's size
                                              (render_into)
    python3 python_loop.py --pillow-sets CONTAINER
                                              every set opened alone through the
                                              Pillow plugin, frames at their own
                                              size, each as a numpy array
    python3 python_loop.py --pillow-canvas CONTAINER
                                              the whole container through Image.open,
                                              each frame on the one canvas, as an array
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


def pillow_sets(container: mirabon.Container):
    import numpy
    import mirabon.pillow
    images = size = 0
    path = container._stem.decode()
    for texture_set in container.sets:
        if not any(c.has_image for c in texture_set.changes):
            continue
        with mirabon.pillow.open(path, set=texture_set.index, own_size=True) as frames:
            for k in range(frames.n_frames):
                frames.seek(k)
                images += 1
                size += numpy.asarray(frames).nbytes
    return images, size


def pillow_canvas(container: mirabon.Container):
    import numpy
    import mirabon.pillow
    from PIL import Image
    images = size = 0
    with Image.open(container._stem.decode()) as frames:
        for k in range(frames.n_frames):
            frames.seek(k)
            images += 1
            size += numpy.asarray(frames).nbytes
    return images, size


def main(arguments) -> None:
    loop = {"--into": into_one_buffer, "--pillow-sets": pillow_sets,
            "--pillow-canvas": pillow_canvas}.get(arguments[0], images)
    wall, cpu = time.perf_counter_ns(), time.process_time_ns()
    with mirabon.open(arguments[-1]) as container:
        count, size = loop(container)
    cpu_end, wall_end = time.process_time_ns(), time.perf_counter_ns()
    print(wall_end - wall, cpu_end - cpu, count, size)


if __name__ == "__main__":
    main(sys.argv[1:])
