"""Indices and palettes, exact: each change's texels as indices, its
palette as stored words and as RGBA, indexed Pillow images and PNGs, all
held to the converter's RGBA."""
from __future__ import annotations

import ctypes
import io
import sys
import threading
from typing import List

import pytest
from PIL import Image as PILImage

import mirabon
import mirabon.pillow


def word_rgba(word: int) -> bytes:
    """A stored word as docs/format.md gives its two forms."""
    if word & 0x8000:
        return bytes(((word >> 10 & 31) << 3, (word >> 5 & 31) << 3, (word & 31) << 3, 255))
    return bytes(((word & 15) << 4, (word >> 4 & 15) << 4, (word >> 8 & 15) << 4, (word >> 12 & 7) << 5))


def test_word_forms_as_the_format_guide_tables_them():
    for word, rgba in [(0xFFFF, (248, 248, 248, 255)), (0xA94E, (80, 80, 112, 255)), (0x3A5C, (192, 80, 160, 96)),
                       (0x000F, (240, 0, 0, 0))]:
        assert word_rgba(word) == bytes(rgba)


def check_container(path) -> int:
    """Every image of the container: its indices through its palette are
    its pixels; the palette's words decode to its RGBA. The images checked."""
    checked = 0
    with mirabon.open(str(path)) as container:
        for image in container.images():
            texture = container.texture(image.texture)
            indices = image.indices
            assert indices.size == image.size and len(indices.data) == image.width * image.height
            palette = image.palette_rgba or mirabon._GREYS
            limit = 1 << texture.bits_per_texel if texture.indexed else 16
            assert max(indices.data, default=0) < limit
            drawn = b"".join(palette[4 * i:4 * i + 4] for i in indices.data)
            assert drawn == image.data, image.name
            values = image.palette_values
            if texture.indexed:
                assert len(values) == 1 << texture.bits_per_texel
                assert b"".join(word_rgba(v) for v in values) == image.palette_rgba, image.name
            else:
                assert values == () and image.palette_rgba == b""
            checked += 1
    return checked


def test_indices_and_palettes_are_the_converters_pixels(valid):
    assert sum(check_container(run.path) for run in valid) > 20


def test_the_same_at_eight_threads(valid):
    alone = {run.path: check_container(run.path) for run in valid}
    found: List[bool] = []

    def work() -> None:
        for run in valid:
            found.append(check_container(run.path) == alone[run.path])

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(found) == 8 * len(valid) and all(found)


def test_numpy_sees_the_indices_in_two_dimensions_without_a_copy(inputs):
    numpy = pytest.importorskip("numpy")
    with mirabon.open(str(inputs / "mixed.gfo3" / "mixed.gfo3")) as container:
        for image in container.images():
            indices = image.indices
            array = numpy.asarray(indices)
            assert array.shape == (image.height, image.width) and array.dtype == numpy.uint8
            assert array.ctypes.data == ctypes.cast(ctypes.c_char_p(indices.data), ctypes.c_void_p).value
            assert not array.flags.writeable and array.tobytes() == indices.data


def test_indexed_pillow_images_carry_the_containers_palette(valid):
    for run in valid:
        with mirabon.open(str(run.path)) as container:
            for image in container.images():
                pil = image.to_pil(indexed=True)
                assert pil.mode == "P" and pil.size == image.size
                assert pil.tobytes() == image.indices.data
                palette = image.palette_rgba or mirabon._GREYS
                assert bytes(pil.getpalette("RGBA"))[:len(palette)] == palette
                assert pil.convert("RGBA").tobytes() == image.data, image.name
                saved = io.BytesIO()
                pil.save(saved, format="PNG")
                again = PILImage.open(io.BytesIO(saved.getvalue()))
                assert again.mode == "P" and again.convert("RGBA").tobytes() == image.data, image.name


def test_indexed_pngs_decode_to_the_converters_image(valid):
    for run in valid:
        with mirabon.open(str(run.path)) as container:
            for image in container.images():
                png = container.indexed_png(image.set, image.change.index)
                decoded = PILImage.open(io.BytesIO(png))
                assert decoded.mode == "P" and decoded.tobytes() == image.indices.data
                assert decoded.convert("RGBA").tobytes() == image.data, image.name


@pytest.mark.parametrize("how", ["draft", "open"])
def test_the_pillow_plugin_gives_indexed_frames(inputs, how):
    path = inputs / "mixed.gfo3" / "mixed.gfo3"
    with mirabon.open(str(path)) as container:
        expected = [(i.indices.data, i.data, i.size) for i in container.images()]
    if how == "draft":
        image = PILImage.open(path)
        assert image.draft("P", None) == ("P", (0, 0) + expected[0][2])
    else:
        image = mirabon.pillow.open(path, indexed=True)
    with image:
        assert image.mode == "P" and image.n_frames == len(expected)
        for k, (indices, rgba, size) in enumerate(expected):
            image.seek(k)
            assert image.size == size and image.tobytes() == indices
            assert image.convert("RGBA").tobytes() == rgba
        image.seek(0)
        image.save(io.BytesIO(), format="GIF", save_all=True)


def test_indices_after_close_and_out_of_range_raise(inputs):
    container = mirabon.open(str(inputs / "mixed.gfo3" / "mixed.gfo3"))
    image = next(container.images())
    with pytest.raises(mirabon.ArgumentError):
        container.render_indices(0, 99)
    with pytest.raises(mirabon.ArgumentError):
        container.palette_values(2 ** 32, 0)
    container.close()
    for call in (lambda: image.indices, lambda: image.palette_values, lambda: container.indexed_png(0, 0)):
        with pytest.raises(mirabon.ArgumentError):
            call()


def test_indices_read_before_close_are_kept_after_it(inputs):
    container = mirabon.open(str(inputs / "mixed.gfo3" / "mixed.gfo3"))
    image = next(container.images())
    read = image.indices
    container.close()
    assert image.indices is read
    with pytest.raises(mirabon.ArgumentError):
        image.palette_rgba


def test_images_pickle_with_pixels_indices_and_names_for_another_process(inputs):
    import pickle
    with mirabon.open(str(inputs / "mixed.gfo3" / "mixed.gfo3")) as container:
        images = list(container.images())
        images[0].indices  # read: it goes with the pickle
        twins = [pickle.loads(pickle.dumps(i)) for i in images]
        for image, twin in zip(images, twins):
            assert (twin.data, twin.name, twin.size, twin.change) == (image.data, image.name, image.size, image.change)
            assert bytes(twin) == image.data and bytes(PILImage.fromarray(twin).tobytes()) == image.data  # type: ignore
        assert twins[0].indices.data == images[0].indices.data
        indices = pickle.loads(pickle.dumps(images[0].indices))
        assert indices.data == images[0].indices.data and bytes(indices) == indices.data
        for refused in (container, container.edit()):
            for how in (pickle.dumps, __import__("copy").copy, __import__("copy").deepcopy):
                with pytest.raises(TypeError, match=f"a mirabon.{type(refused).__name__} cannot be pickled or copied"):
                    how(refused)
        # A copy in this process keeps the container.
        for twin in (__import__("copy").copy(images[1]), __import__("copy").deepcopy(images[1])):
            assert twin.data == images[1].data and twin.png() == images[1].png()
    # What needs the container is refused in its words, pixels stay.
    with pytest.raises(mirabon.ArgumentError, match="an image unpickled has no container"):
        twins[1].png()
    with pytest.raises(mirabon.ArgumentError, match="an image unpickled has no container"):
        twins[1].indices


def test_images_are_numpy_pillow_and_bytes_without_a_copy(inputs):
    numpy = pytest.importorskip("numpy")
    with mirabon.open(str(inputs / "mixed.gfo3" / "mixed.gfo3")) as container:
        image = next(i for i in container.images() if i.width != i.height)
        assert bytes(image) is image.data and image.tobytes() is image.data
        array = numpy.asarray(image)
        assert array.shape == (image.height, image.width, 4) and not array.flags.writeable
        assert array.ctypes.data == ctypes.cast(ctypes.c_char_p(image.data), ctypes.c_void_p).value
        pil = PILImage.fromarray(image)  # type: ignore[arg-type]
        assert pil.mode == "RGBA" and pil.size == image.size and pil.tobytes() == image.data
        indices = PILImage.fromarray(image.indices)  # type: ignore[arg-type]
        assert indices.mode == "L" and indices.tobytes() == image.indices.data
        if sys.version_info >= (3, 12):
            assert memoryview(image).obj is image.data  # type: ignore[arg-type]
        assert memoryview(image.data).nbytes == len(image.data)


def test_palettes_as_arrays_beside_bytes_and_words(inputs):
    numpy = pytest.importorskip("numpy")
    with mirabon.open(str(inputs / "mixed.gfo3" / "mixed.gfo3")) as container:
        for image in container.images():
            rgba = image.palette_array
            values = image.palette_values_array
            entries = len(image.palette_values)
            assert rgba.shape == (entries, 4) and rgba.dtype == numpy.uint8 and rgba.tobytes() == image.palette_rgba
            assert not rgba.flags.writeable
            assert values.shape == (entries,) and values.dtype == numpy.uint16
            assert tuple(int(v) for v in values) == image.palette_values


def test_a_sets_images_come_in_the_order_of_its_changes(inputs):
    with mirabon.open(str(inputs / "mixed.gfo3" / "mixed.gfo3")) as container:
        every = list(container.images())
        for k in range(container.set_count):
            known = container.set(k)
            images = list(known.images())
            assert [i.change for i in images] == [c for c in known.changes if c.has_image]
            assert [i.data for i in images] == [i.data for i in every if i.set == k]
        assert container.set(0) == mirabon.TextureSet(0, container.set(0).changes)
        # A set pickles as it did, without its container; a copy keeps it.
        import copy
        import pickle
        twin = pickle.loads(pickle.dumps(container.set(0)))
        assert twin == container.set(0)
        with pytest.raises(mirabon.ArgumentError, match="without its container"):
            next(twin.images())
        assert [i.data for i in copy.deepcopy(container.set(0)).images()] == [i.data for i in every if i.set == 0]
