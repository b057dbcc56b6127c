"""Pillow's view of a container: the converter's images as frames, in its
order, and whatever Pillow does with frames after that."""
from __future__ import annotations

import io
import os
import pathlib
import subprocess
import sys

import pytest
from PIL import Image, UnidentifiedImageError

import mirabon
import mirabon.pillow


KEYS = ("gfof_set", "gfof_frame", "gfof_palette", "gfof_texture", "gfof_name")


def frames(path: pathlib.Path):
    with mirabon.open(str(path)) as container:
        return [(i.data, i.size, i.change) for i in container.images()]


def test_frames_are_the_converters_images_in_its_order(valid):
    for run in valid:
        expected = frames(run.path)
        with Image.open(run.path) as image:
            assert image.format == "GFOF" and image.mode == "RGBA"
            assert image.n_frames == len(expected) == len(run.images)
            assert image.is_animated == (len(expected) > 1)
            canvas = (max(s[0] for _, s, _ in expected), max(s[1] for _, s, _ in expected))
            assert image.size == canvas, run.path.name
            for k, (data, size, change) in enumerate(expected):
                image.seek(k)
                assert image.tell() == k
                assert image.size == canvas
                assert image.info["bbox"] == (0, 0) + size
                assert {key: image.info[key] for key in KEYS} == {
                    "gfof_set": change.set, "gfof_frame": change.frame, "gfof_palette": change.palette,
                    "gfof_texture": change.texture, "gfof_name": change.name}
                assert image.crop(image.info["bbox"]).tobytes() == data, (run.path.name, k)
                decoded = Image.open(io.BytesIO(run.images[change.name]))
                assert image.crop(image.info["bbox"]).tobytes() == decoded.tobytes()
            with pytest.raises(EOFError):
                image.seek(len(expected))


def test_frames_smaller_than_the_canvas_lie_at_its_top_left_over_transparent_black(inputs):
    # Images of 13x7, 1x1, 13x7, 20x3 and 9x9: a canvas of 20x9.
    path = inputs / "mixed.gfo3" / "mixed.gfo3"
    expected = frames(path)
    assert len({size for _, size, _ in expected}) > 1
    with Image.open(path) as image:
        assert image.size == (20, 9)
        for k, (data, (width, height), _) in enumerate(expected):
            image.seek(k)
            whole = image.copy()
            whole.paste((0, 0, 0, 0), (0, 0, width, height))
            assert whole.tobytes() == bytes(20 * 9 * 4), k
            assert image.crop((0, 0, width, height)).tobytes() == data


def test_a_seek_back_and_forth_gives_the_same_frames(inputs):
    path = inputs / "demo.gfo3" / "demo.gfo3"
    with Image.open(path) as image:
        forward = []
        for k in range(image.n_frames):
            image.seek(k)
            forward.append(image.tobytes())
        for k in reversed(range(image.n_frames)):
            image.seek(k)
            assert image.tobytes() == forward[k]


def visible(rgba: bytes) -> bytes:
    """The pixels with the colour of a transparent one dropped, as WebP drops it."""
    return b"".join(rgba[i:i + 4] if rgba[i + 3] else bytes(4) for i in range(0, len(rgba), 4))


@pytest.mark.parametrize("name", ["demo.gfo3", "mixed.gfo3", "two.gfo2"])
def test_saved_as_an_animated_webp_every_frame_survives(inputs, tmp_path, name):
    path = inputs / name / name
    with Image.open(path) as image:
        image.save(tmp_path / "all.webp", save_all=True, lossless=True, exact=True)
        canvases = []
        for k in range(image.n_frames):
            image.seek(k)
            canvases.append(image.tobytes())
    with Image.open(tmp_path / "all.webp") as webp:
        assert webp.n_frames == len(canvases)
        for k, canvas in enumerate(canvases):
            webp.seek(k)
            assert visible(webp.convert("RGBA").tobytes()) == visible(canvas), k


def test_a_name_as_bytes_or_a_path_object_opens_the_same_frames(inputs):
    path = inputs / "mixed.gfo3" / "mixed.gfo3"
    expected = frames(path)
    for name in (path, bytes(path)):
        with Image.open(name) as image:
            assert image.n_frames == len(expected), type(name)
            image.seek(len(expected) - 1)
            assert image.info["gfof_name"] == expected[-1][2].name


def test_a_container_from_a_file_object_is_read_as_version_3(inputs):
    data = (inputs / "mixed.gfo3" / "mixed.gfo3").read_bytes()
    with Image.open(io.BytesIO(data)) as image:
        assert image.format == "GFOF" and image.n_frames == len(frames(inputs / "mixed.gfo3" / "mixed.gfo3"))


def test_a_damaged_container_named_so_raises_the_libraries_error(inputs):
    for name, error in [("bad_set.gfo3", mirabon.ContainerError), ("no_chunks.gfo3", mirabon.NoChunksError)]:
        with pytest.raises(error):
            Image.open(inputs / name / name)


def test_other_files_are_left_to_pillow(tmp_path):
    Image.new("RGBA", (3, 2), (1, 2, 3, 4)).save(tmp_path / "x.png")
    with Image.open(tmp_path / "x.png") as png:
        assert png.format == "PNG"
    (tmp_path / "junk.bin").write_bytes(b"GTEX\x00\x00\x00\x10" + bytes(8))
    with pytest.raises(UnidentifiedImageError):
        Image.open(tmp_path / "junk.bin")


def test_a_frame_after_close_raises_as_pillows_own_formats_do(inputs, tmp_path):
    gif = tmp_path / "two.gif"
    Image.new("RGB", (2, 2)).save(gif, save_all=True, append_images=[Image.new("RGB", (2, 2), (9, 9, 9))])
    for path in (gif, inputs / "demo.gfo3" / "demo.gfo3"):
        image = Image.open(path)
        image.close()
        with pytest.raises(ValueError, match="closed image"):
            image.seek(1)
        with Image.open(path) as image:
            first = image.tobytes()
        assert image.tobytes() == first  # the frame loaded stays
        with pytest.raises(ValueError):
            image.seek(1)


def test_registered_for_the_extensions():
    assert Image.registered_extensions()[".gfo3"] == "GFOF"
    assert Image.registered_extensions()[".gfo2"] == "GFOF"


# ---- A good guest among Pillow's formats.

def written_by_pillow(tmp_path: pathlib.Path):
    """A small file of each format Pillow writes that a thumbnailer meets."""
    made = {}
    picture = Image.new("RGB", (8, 8), (10, 20, 30))
    for extension in ("png", "jpeg", "gif", "tiff", "webp", "bmp"):
        path = tmp_path / f"x.{extension}"
        picture.save(path)
        made[extension] = path
    return made


ASKED = """
import io, sys
import mirabon.pillow
from PIL import Image
asked = []
accept = Image.OPEN["GFOF"][1]
Image.OPEN["GFOF"] = (Image.OPEN["GFOF"][0], lambda prefix: asked.append(prefix) or accept(prefix))
for path in sys.argv[1:]:
    with open(path, "rb") as file, Image.open(io.BytesIO(file.read())) as image:
        print(path.rsplit(".", 1)[1], image.format)
print(Image.ID[-1], len(asked))
"""


def test_asked_only_about_what_no_format_of_pillows_takes(tmp_path):
    made = written_by_pillow(tmp_path)
    for extension, path in made.items():
        assert not mirabon.pillow._accept(path.read_bytes()[:16]), extension
    # In a process of its own: the import comes before Pillow loads its plugins.
    done = subprocess.run([sys.executable, "-c", ASKED, *map(str, made.values())], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    *formats, last = done.stdout.splitlines()
    assert last == "GFOF 0"  # after every format of Pillow's own, and never asked
    assert all(Image.registered_extensions()["." + e] == f for e, f in (line.split() for line in formats))


def test_open_reads_no_more_than_the_header_through_pillows_file(inputs, tmp_path):
    path = tmp_path / "realistic.gfo3"
    path.write_bytes((inputs / "demo.gfo3" / "demo.gfo3").read_bytes())

    class Counting(io.FileIO):
        read_bytes = 0

        def read(self, size=-1):
            data = super().read(size)
            Counting.read_bytes += len(data)
            return data

    # Pillow's own plugins without a signature read what they like first.
    with Counting(str(path)) as fp, mirabon.pillow.open(fp) as image:
        assert image.format == "GFOF" and image.n_frames == len(frames(path))
        assert Counting.read_bytes <= 8


@pytest.mark.parametrize("name", ["demo.gfo3", "mixed.gfo3", "two.gfo2"])
def test_every_frame_saved_as_gif_apng_webp_and_tiff(inputs, tmp_path, name):
    path = inputs / name / name
    with Image.open(path) as image:
        canvases, durations = [], []
        for k in range(image.n_frames):
            image.seek(k)
            canvases.append(image.tobytes())
            durations.append(image.info["duration"])
            image.copy().save(tmp_path / f"{k}.gif")
            image.crop(image.info["bbox"]).save(tmp_path / f"{k}.crop.gif")
        image.seek(0)
        image.save(tmp_path / "all.gif", save_all=True)
        image.save(tmp_path / "all.png", save_all=True, duration=durations, default_image=False)
        image.save(tmp_path / "all.webp", save_all=True, lossless=True, exact=True, duration=durations)
        image.save(tmp_path / "all.tiff", save_all=True)
    # Pillow's animation writers merge a frame equal to the one before.
    expected = merged(canvases, durations)
    for saved in ("all.png", "all.webp"):
        with Image.open(tmp_path / saved) as again:
            got = []
            for k in range(again.n_frames):
                again.seek(k)
                got.append(visible(again.convert("RGBA").tobytes()))
            assert merged(got, [round(d) for d in read_durations(tmp_path / saved)]) == \
                [(visible(c), d) for c, d in expected], saved
    with Image.open(tmp_path / "all.tiff") as tiff:
        assert tiff.n_frames == len(canvases)
        for k, canvas in enumerate(canvases):
            tiff.seek(k)
            assert tiff.convert("RGBA").tobytes() == canvas
    with Image.open(tmp_path / "all.gif") as gif:
        # GIF counts in hundredths of a second, and each frame its own.
        assert sum(read_durations(tmp_path / "all.gif")) == sum(d // 10 * 10 for _, d in expected)
        assert gif.n_frames == len(expected)


def read_durations(path: pathlib.Path):
    with Image.open(path) as image:
        found = []
        for k in range(image.n_frames):
            image.seek(k)
            image.load()  # WebP's reader says a frame's duration once it is read
            found.append(image.info.get("duration", 0))
        return found


def merged(canvases, durations):
    out = []
    for canvas, duration in zip(canvases, durations):
        if out and out[-1][0] == canvas:
            out[-1] = (canvas, out[-1][1] + duration)
        else:
            out.append((canvas, duration))
    return out


def test_per_frame_keys_are_none_of_pillows_writers(inputs):
    owned = {"palette", "transparency", "background", "duration", "loop", "comment", "extension", "disposal",
             "name", "icc_profile", "exif", "dpi", "compression", "version", "blend", "default_image"}
    with Image.open(inputs / "demo.gfo3" / "demo.gfo3") as image:
        for k in range(image.n_frames):
            image.seek(k)
            ours = set(image.info) - {"duration", "loop", "bbox"}
            assert not ours & owned and all(key.startswith("gfof_") for key in ours)


@pytest.mark.parametrize("how", ["pickle", "deepcopy", "copy"])
def test_frames_pickled_and_copied_keep_their_pixels(inputs, how):
    import copy
    import pickle
    with Image.open(inputs / "mixed.gfo3" / "mixed.gfo3") as image:
        for k in range(image.n_frames):
            image.seek(k)
            image.load()
            twin = {"pickle": lambda i: pickle.loads(pickle.dumps(i)), "deepcopy": copy.deepcopy,
                    "copy": lambda i: i.copy()}[how](image)
            assert twin.mode == image.mode and twin.size == image.size
            assert twin.tobytes() == image.tobytes(), k
            assert twin.info["gfof_name"] == image.info["gfof_name"]
            twin.save(io.BytesIO(), format="PNG")


def test_frames_through_a_process_pool(inputs):
    import multiprocessing
    with Image.open(inputs / "demo.gfo3" / "demo.gfo3") as image:
        loaded = []
        for k in range(image.n_frames):
            image.seek(k)
            image.load()
            loaded.append(image.copy())
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        sizes = pool.map(_size_of, loaded, chunksize=1)
    assert sizes == [len(frame.tobytes()) for frame in loaded]


def _size_of(frame) -> int:
    return len(frame.tobytes())


def test_a_file_object_says_its_version_by_its_name_and_open_by_the_caller(inputs, tmp_path):
    path = inputs / "two.gfo2" / "two.gfo2"
    expected = frames(path)
    with open(path, "rb") as fp, Image.open(fp) as image:
        assert image.n_frames == len(expected)
    with mirabon.pillow.open(io.BytesIO(path.read_bytes()), version=2) as image:
        assert image.n_frames == len(expected)
        image.seek(len(expected) - 1)
        assert image.crop(image.info["bbox"]).tobytes() == expected[-1][0]
    renamed = tmp_path / "two.bin"
    renamed.write_bytes(path.read_bytes())
    with mirabon.pillow.open(renamed, version=2) as image:
        assert image.n_frames == len(expected)
    with mirabon.pillow.open(str(path)) as image:
        assert image.n_frames == len(expected)


@pytest.mark.parametrize("content", [b"", b"GTE", b"GTEX\x00\x00", b"GTEX\x00\x00\x00\x07"])
def test_damaged_starts_named_as_containers_raise_the_libraries_error(tmp_path, content):
    path = tmp_path / "short.gfo3"
    path.write_bytes(content)
    run = subprocess.run([os.environ["MIRABON_BINARY"], str(path)], capture_output=True, text=True)
    assert run.returncode == 1
    with pytest.raises(mirabon.Error) as raised:
        Image.open(path)
    assert raised.value.message == run.stderr
    with pytest.raises(OSError):  # as a thumbnailer catches it
        Image.open(path)
    other = tmp_path / "short.bin"
    other.write_bytes(content)
    with pytest.raises(UnidentifiedImageError):
        Image.open(other)


def test_durations_by_the_kits_rule(inputs):
    with mirabon.open(str(inputs / "demo.gfo3" / "demo.gfo3")) as container:
        changes = list(container.changes())
    for fps in (60, 24, 1000):
        opened = Image.open(inputs / "demo.gfo3" / "demo.gfo3") if fps == 60 else \
            mirabon.pillow.open(inputs / "demo.gfo3" / "demo.gfo3", fps=fps)
        with opened as image:
            for k, change in enumerate(changes):
                image.seek(k)
                following = changes[k + 1] if k + 1 < len(changes) and changes[k + 1].set == change.set else None
                end = following.frame if following else change.frame + 1
                assert image.info["duration"] == round(end * 1000 / fps) - round(change.frame * 1000 / fps)
                assert image.info["duration"] > 0 and image.info["loop"] == 0


def test_one_set_as_its_own_animation_at_its_own_sizes(inputs):
    path = inputs / "mixed.gfo3" / "mixed.gfo3"
    with mirabon.open(str(path)) as container:
        by_set = {s.index: [container.render(c.set, c.index) for c in s.changes if c.has_image]
                  for s in container.sets}
    for set_index, images in by_set.items():
        if not images:
            with pytest.raises(mirabon.ArgumentError):
                mirabon.pillow.open(path, set=set_index)
            continue
        for own_size in (False, True):
            with mirabon.pillow.open(path, set=set_index, own_size=own_size) as image:
                assert image.n_frames == len(images)
                for k, rendered in enumerate(images):
                    image.seek(k)
                    assert image.info["gfof_set"] == set_index
                    if own_size:
                        assert image.size == rendered.size and image.tobytes() == rendered.data
                    else:
                        assert image.crop(image.info["bbox"]).tobytes() == rendered.data
    with pytest.raises(mirabon.ArgumentError):
        mirabon.pillow.open(path, set=len(by_set))


def test_imageio_reads_containers(inputs):
    imageio = pytest.importorskip("imageio")
    path = inputs / "mixed.gfo3" / "mixed.gfo3"
    with Image.open(path) as image:
        canvases = []
        for k in range(image.n_frames):
            image.seek(k)
            canvases.append(image.tobytes())
    read = imageio.mimread(str(path))
    assert [frame.tobytes() for frame in read] == canvases
    assert imageio.imread(str(path)).tobytes() == canvases[0]


def test_the_readme_line_leaves_no_file_open(inputs, tmp_path):
    script = ("import mirabon.pillow\nfrom PIL import Image\n"
              "Image.open('demo.gfo3').save('demo.webp', save_all=True, lossless=True)\n")
    (tmp_path / "demo.gfo3").write_bytes((inputs / "demo.gfo3" / "demo.gfo3").read_bytes())
    done = subprocess.run([sys.executable, "-X", "dev", "-W", "error::ResourceWarning", "-c", script], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "ResourceWarning" not in done.stderr, done.stderr


@pytest.mark.parametrize("threads", [1, 8])
def test_frames_from_threads_each_with_its_own_image(valid, threads):
    import threading
    paths = [run.path for run in valid]

    def frames_of(path, indexed: bool):
        with mirabon.pillow.open(path, indexed=indexed) as image:
            got = []
            for k in range(image.n_frames):
                image.seek(k)
                got.append((image.size, image.tobytes(), image.info["duration"]))
            return got

    alone = {(p, indexed): frames_of(p, indexed) for p in paths for indexed in (False, True)}
    found = []

    def work(k: int) -> None:
        for n, ((path, indexed), expected) in enumerate(alone.items()):
            if (n + k) % threads == 0 or threads == 1:
                found.append(frames_of(path, indexed) == expected)

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert len(found) == len(alone) and all(found)


@pytest.mark.parametrize("order", ["mirabon.pillow, imageio", "imageio, mirabon.pillow"])
def test_imageio_reads_containers_whichever_is_imported_first(inputs, order):
    pytest.importorskip("imageio")
    path = inputs / "mixed.gfo3" / "mixed.gfo3"
    script = (f"import sys\nimport {order.split(', ')[0]}\n"
              "print('imageio' in sys.modules)\n"
              f"import {order.split(', ')[1]}\nimport imageio\n"
              "print(len(imageio.mimread(sys.argv[1])))\n")
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    # The plugin alone imports no imageio (nor numpy with it).
    assert done.stdout.split() == [str(order.startswith("imageio")), str(len(frames(path)))]
