"""Pillow's view of a container: the converter's images as frames, in its
order, and whatever Pillow does with frames after that."""
from __future__ import annotations

import io
import pathlib

import pytest
from PIL import Image, UnidentifiedImageError

import mirabon
import mirabon.pillow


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
                assert {key: image.info[key] for key in ("set", "frame", "palette", "texture", "name")} == {
                    "set": change.set, "frame": change.frame, "palette": change.palette,
                    "texture": change.texture, "name": change.name}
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
            assert image.info["name"] == expected[-1][2].name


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


def test_a_frame_after_close_raises(inputs):
    image = Image.open(inputs / "demo.gfo3" / "demo.gfo3")
    image.close()
    image.seek(1)
    with pytest.raises(mirabon.ArgumentError):
        image.load()
    with Image.open(inputs / "demo.gfo3" / "demo.gfo3") as image:
        first = image.tobytes()
    assert image.tobytes() == first  # the frame loaded stays
    image.seek(2)
    with pytest.raises(mirabon.ArgumentError):
        image.load()


def test_registered_for_the_extensions():
    assert Image.registered_extensions()[".gfo3"] == "GFOF"
    assert Image.registered_extensions()[".gfo2"] == "GFOF"
