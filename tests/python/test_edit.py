"""Writing back through the library's edit calls: images put by the
converter's names as Pillow images, RGBA or indices, palettes given new
colours or words, the new container written to a path or into memory;
each result read back and held to what was asked."""
from __future__ import annotations

import pickle
import random
import subprocess
import threading
import warnings
from typing import Dict, List, Tuple

import pytest
from PIL import Image as PILImage

import mirabon
from conftest import tool


def read(data: bytes, version: int, name: str) -> Dict[str, Tuple[bytes, bytes, int]]:
    """Every image of a container: its indices, its RGBA and its texture, by name."""
    with mirabon.open(data, version=version, name=name) as container:
        return {i.name: (i.indices.data, i.data, i.texture) for i in container.images()}  # type: ignore[misc]


def version_of(path) -> int:
    return 2 if str(path).endswith(".gfo2") else 3


def edited_indices(path, seed: int) -> Tuple[bytes, str, bytes]:
    """A few random texels of one image changed: the new container, the
    image's name and its new indices."""
    rng = random.Random(seed)
    with mirabon.open(str(path)) as container:
        images = [i for i in container.images() if container.texture(i.texture).indexed]
        image = rng.choice(images)
        limit = 1 << container.texture(image.texture).bits_per_texel
        indices = bytearray(image.indices.data)
        for _ in range(5):
            indices[rng.randrange(len(indices))] = rng.randrange(limit)
        with container.edit() as edit:
            edit.put(image.name, bytes(indices))  # type: ignore[arg-type]
            return edit.to_bytes(), image.name, bytes(indices)  # type: ignore[return-value]


@pytest.mark.parametrize("name", ["demo.gfo3", "mixed.gfo3", "two.gfo2"])
def test_index_edits_change_exactly_those_texels(inputs, name):
    path = inputs / name / name
    before = read(path.read_bytes(), version_of(path), str(path))
    for seed in range(4):
        data, target, indices = edited_indices(path, seed)
        after = read(data, version_of(path), str(path))
        assert after[target][0] == indices
        texture = before[target][2]
        for other, (old, rgba, its_texture) in before.items():
            if its_texture != texture:
                assert after[other][:2] == (old, rgba), other


def test_nothing_edited_is_a_copy_and_a_path_is_memory(inputs, tmp_path):
    for name in ("demo.gfo3", "two.gfo2"):
        path = inputs / name / name
        with mirabon.open(str(path)) as container, container.edit() as edit:
            assert edit.to_bytes() == path.read_bytes()
    path = inputs / "demo.gfo3" / "demo.gfo3"
    with mirabon.open(str(path)) as container, container.edit() as edit:
        image = next(container.images())
        edit.put(image.name, image.to_pil().transpose(PILImage.Transpose.FLIP_LEFT_RIGHT))  # type: ignore[arg-type]
        edit.save(tmp_path / "out.gfo3")
        assert (tmp_path / "out.gfo3").read_bytes() == edit.to_bytes()
        with pytest.raises(mirabon.ArgumentError):
            edit.save(tmp_path / "out.gfo3", overwrite=False)
        flipped = image.to_pil().transpose(PILImage.Transpose.FLIP_LEFT_RIGHT).tobytes()
    assert read((tmp_path / "out.gfo3").read_bytes(), 3, str(path))[image.name][1] == flipped


def test_every_kind_of_image_put_by_its_name(inputs):
    path = inputs / "mixed.gfo3" / "mixed.gfo3"
    with mirabon.open(str(path)) as container:
        image = next(i for i in container.images() if container.texture(i.texture).indexed)
        # The image upside down, in every form put takes.
        flipped = image.to_pil().transpose(PILImage.Transpose.FLIP_TOP_BOTTOM)
        indexed = image.to_pil(indexed=True).transpose(PILImage.Transpose.FLIP_TOP_BOTTOM)
        forms = {"rgba bytes": flipped.tobytes(), "rgba image": flipped, "indexed image": indexed,
                 "indices": indexed.tobytes(), "memoryview": memoryview(flipped.tobytes()),
                 "rgb image": flipped.convert("RGB") if all(flipped.getdata(3)) else flipped}
        results = {}
        for form, given in forms.items():
            with container.edit() as edit:
                short = image.name.rsplit("/", 1)[-1]  # type: ignore[union-attr]
                edit.put(short if form == "memoryview" else image.name, given)  # type: ignore[arg-type]
                results[form] = read(edit.to_bytes(), 3, str(path))[image.name][1]
    # RGBA given keeps only the alpha of a fully transparent pixel: it takes
    # the palette's transparent entry (its texel, if that entry is one).
    expected = shown(flipped.tobytes())
    assert [k for k, rgba in results.items() if shown(rgba) != expected] == []
    assert results["indices"] == results["indexed image"] == flipped.tobytes()


def shown(rgba: bytes) -> bytes:
    return b"".join(rgba[k:k + 4] if rgba[k + 3] else bytes(4) for k in range(0, len(rgba), 4))


def test_palette_edits_change_exactly_those_words_and_every_image_shown_with_them(inputs):
    path = inputs / "demo.gfo3" / "demo.gfo3"
    with mirabon.open(str(path)) as container:
        image = next(container.images())
        values = list(image.palette_values)
        palette = image.palette
        before = {i.name: (i.palette, i.indices.data, i.palette_values) for i in container.images()}
        for how in ("rgba", "values"):
            with container.edit() as edit:
                if how == "rgba":
                    colours = [tuple(image.palette_rgba[k:k + 4]) for k in range(0, len(image.palette_rgba), 4)]
                    colours[1] = (248, 0, 0, 255)
                    edit.set_palette(palette, colours)
                else:
                    values[1] = 0xFC00
                    edit.set_palette_values(palette, values)
                data = edit.to_bytes()
            with mirabon.open(data, name=str(path)) as again:
                for other in again.images():
                    old_palette, old_indices, old_values = before[other.name]  # type: ignore[index]
                    assert other.indices.data == old_indices
                    if old_palette != palette:
                        assert other.palette_values == old_values
                        continue
                    expected = list(old_values)
                    expected[1] = 0xFC00
                    assert list(other.palette_values) == expected, how
                    assert all(other.data[4 * p:4 * p + 4] == bytes((248, 0, 0, 255))
                               for p, index in enumerate(old_indices) if index == 1)


def test_wrong_buffers_and_colours_are_refused_clearly(inputs):
    path = inputs / "demo.gfo3" / "demo.gfo3"
    with mirabon.open(str(path)) as container, container.edit() as edit:
        image = next(container.images())
        pixels = image.width * image.height
        for wrong in (b"", b"123", bytes(pixels + 1), bytes(pixels * 4 - 1)):
            with pytest.raises(mirabon.ArgumentError) as raised:
                edit.put(image.name, wrong)  # type: ignore[arg-type]
            assert f"takes {pixels * 4} bytes of RGBA or {pixels} indices, not {len(wrong)} bytes" in str(raised.value)
        with pytest.raises(mirabon.ArgumentError, match="is 64x64, the image given is 3x3"):
            edit.put(image.name, PILImage.new("RGBA", (3, 3)))  # type: ignore[arg-type]
        with pytest.raises(mirabon.ArgumentError, match="not whole R, G, B, A entries"):
            edit.set_palette(image.palette, b"\x00" * 5)
        with pytest.raises(mirabon.ArgumentError, match="16-bit words"):
            edit.set_palette_values(image.palette, [70000] * 16)
        entries = len(image.palette_values)
        with pytest.raises(mirabon.Error) as raised:
            edit.set_palette_values(image.palette, [0] * (entries + 1))
        assert str(raised.value)
        with pytest.raises(mirabon.ArgumentError, match="no image of the container is named"):
            edit.put("nothing.png", b"")
        # A colour no entry shows: refused, or the nearest when asked.
        odd = bytearray(image.data)
        odd[0:4] = bytes((1, 2, 3, 255)) if bytes((1, 2, 3, 255)) not in image.palette_rgba else bytes((3, 2, 1, 255))
        with pytest.raises(mirabon.EditError) as edit_error:
            edit.put(image.name, bytes(odd))  # type: ignore[arg-type]
        assert edit_error.value.status == mirabon.Status.EDIT and str(edit_error.value)
        edit.put(image.name, bytes(odd), nearest=True)  # type: ignore[arg-type]
        # A colour neither 16-bit form holds.
        colours = bytearray(image.palette_rgba)
        colours[4:8] = bytes((1, 2, 3, 255))
        with pytest.raises(mirabon.EditError):
            edit.set_palette(image.palette, bytes(colours))
        edit.set_palette(image.palette, bytes(colours), nearest=True)
    with pytest.raises(mirabon.ArgumentError):
        edit.to_bytes()  # closed


def test_the_same_edits_at_eight_threads(inputs):
    paths = [inputs / n / n for n in ("demo.gfo3", "mixed.gfo3", "two.gfo2")]
    alone = {(p, seed): edited_indices(p, seed) for p in paths for seed in range(2)}
    found: List[bool] = []

    def work() -> None:
        for (p, seed), result in alone.items():
            found.append(edited_indices(p, seed) == result)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(found) == 8 * len(alone) and all(found)


def test_numpy_arrays_of_indices_or_rgba_are_put_contiguous_or_not(inputs):
    numpy = pytest.importorskip("numpy")
    path = inputs / "mixed.gfo3" / "mixed.gfo3"
    with mirabon.open(str(path)) as container:
        image = next(i for i in container.images()
                     if container.texture(i.texture).indexed and i.width != i.height)
        indices = numpy.asarray(image.indices)
        rgba = numpy.asarray(image)
        flipped = image.to_pil().transpose(PILImage.Transpose.FLIP_LEFT_RIGHT).tobytes()
        cases = {
            "indices": (indices.copy(), "indices", indices.tobytes()),
            "indices upside down (a view, not contiguous)": (indices[::-1], "indices", indices[::-1].tobytes()),
            "indices in Fortran order": (numpy.asfortranarray(indices), "indices", indices.tobytes()),
            "rgba mirrored (a view, not contiguous)": (rgba[:, ::-1], "rgba", flipped),
        }
        for case, (given, kind, expected) in cases.items():
            assert given.flags.c_contiguous == (case in ("indices",)), case
            with container.edit() as edit:
                edit.put(image.name, given)  # type: ignore[arg-type]
                after = read(edit.to_bytes(), 3, str(path))[image.name]  # type: ignore[index]
            assert (after[0] if kind == "indices" else shown(after[1])) == (
                expected if kind == "indices" else shown(expected)), case
        with container.edit() as edit:
            h, w = image.height, image.width
            for wrong in (indices.T, rgba[:, :, :3], indices[:, :-1], numpy.zeros((h, w, 4, 1), numpy.uint8),
                          memoryview(indices.T.copy())):
                with pytest.raises(mirabon.ArgumentError) as raised:
                    edit.put(image.name, wrong)  # type: ignore[arg-type]
                assert f"takes an array of shape ({h}, {w}) of indices or ({h}, {w}, 4) of RGBA, " \
                       f"not {wrong.shape}" in str(raised.value)
            for wrong in (indices.astype(numpy.int64), indices.astype(float), [1, 2, 3], None, 7, "x.png"):
                with pytest.raises(TypeError) as type_error:
                    edit.put(image.name, wrong)  # type: ignore[arg-type]
                assert not isinstance(type_error.value, mirabon.Error)
                words = str(type_error.value)
                assert "numpy array of uint8" in words or "array of uint8" in words, words


@pytest.mark.parametrize("form", ["rows", "bytes"])
def test_set_palette_keeps_each_rows_alpha(inputs, form):
    path = inputs / "demo.gfo3" / "demo.gfo3"
    with mirabon.open(str(path)) as container:
        image = next(container.images())
        rows = [tuple(image.palette_rgba[k:k + 4]) for k in range(0, len(image.palette_rgba), 4)]
        # An opaque entry made transparent.
        opaque = next(k for k, row in enumerate(rows) if row[3] == 255)
        rows[opaque] = (0, 0, 0, 0)
        given = rows if form == "rows" else b"".join(bytes(row) for row in rows)
        with container.edit() as edit:
            edit.set_palette(image.palette, given)
            data = edit.to_bytes()
    with mirabon.open(data, name=str(path)) as again:
        shown_with = next(i for i in again.images() if i.palette == image.palette)
        entries = shown_with.palette_rgba
        assert [tuple(entries[k:k + 4]) for k in range(0, len(entries), 4)] == rows
@pytest.fixture(scope="module")
def rules(tmp_path_factory) -> bytes:
    """The matching rules' container (tests/edit/rules_sample.h): texture 0,
    4x2, at frame 0 under palette 0 and at frame 1 under palette 1."""
    folder = tmp_path_factory.mktemp("rules")
    subprocess.run([tool("MIRABON_MAKE_INPUTS"), str(folder), "rules.gfo3"], check=True)
    return (folder / "rules.gfo3").read_bytes()


def rules_indices(data: bytes) -> bytes:
    """Frame 0's texel values."""
    with mirabon.open(data, version=3, name="rules.gfo3") as container:
        return next(iter(container.images())).indices.data


@pytest.mark.parametrize("pixel, colour, texel", [
    (1, (0, 0, 0, 0), 3),        # over a transparent texel: kept
    (2, (64, 80, 96, 0), 3),     # a transparent entry's exact colour
    (2, (1, 2, 3, 0), 2),        # no entry's: the lowest transparent one
])
def test_a_transparent_pixel_keeps_its_texel_else_takes_its_exact_colour(rules, pixel, colour, texel):
    with mirabon.open(rules, version=3, name="rules.gfo3") as container:
        image = next(iter(container.images()))
        rgba = bytearray(image.data)
        rgba[4 * pixel:4 * pixel + 4] = bytes(colour)
        expected = bytearray(image.indices.data)
        expected[pixel] = texel
        with container.edit() as edit:
            edit.put(image.name, bytes(rgba))  # type: ignore[arg-type]
            assert rules_indices(edit.to_bytes()) == bytes(expected)


def test_keep_indices_keeps_a_texel_moved_to_another_entry_of_its_colour(rules):
    with mirabon.open(rules, version=3, name="rules.gfo3") as container:
        image = next(iter(container.images()))
        pil = image.to_pil(indexed=True)
        pil.putpixel((3, 0), 5)  # blue as entry 4 is under palette 0, not under palette 1
        with container.edit() as edit:
            edit.put(image.name, pil, keep_indices=True)  # type: ignore[arg-type]
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                assert edit.to_bytes() == rules
            assert edit.notes == []
        with container.edit() as edit:
            edit.put(image.name, pil)  # type: ignore[arg-type]
            with pytest.warns(mirabon.EditWarning):
                assert rules_indices(edit.to_bytes())[3] == 5


MOVED = ("rules.gfo3_00_000.png: 1 pixel moved to another entry of the same colour under palette 0 (from entry 4 "
         "to entry 5), but the two differ under palette 1: set 0 frame 1 changes too (Edit.put's keep_indices=True "
         "keeps the old entries)")
UNKEPT = ("rules.gfo3_00_001.png: at 1 pixel no texel gives this image its colours and leaves texture 0's other "
          "frames as they were: set 0 frame 0 changes too; to choose what it shows, edit its image as well")


def moved_stroke(image: mirabon.Image) -> PILImage.Image:
    """Frame 0 as an indexed image with pixel 3 moved from entry 4 to entry
    5: blue both under palette 0, not under palette 1."""
    pil = image.to_pil(indexed=True)
    pil.putpixel((3, 0), 5)
    return pil


def frame_1_pixel_0(image: mirabon.Image, colour: Tuple[int, int, int, int]) -> bytes:
    """Frame 1's RGBA with pixel 0 (green, entry 1) given `colour`."""
    rgba = bytearray(image.data)
    rgba[0:4] = bytes(colour)
    return bytes(rgba)


@pytest.mark.parametrize("case, expected, moved", [
    ("moved", MOVED, 1),
    # Blue under palette 1 is entry 4 alone, which frame 0 shows as blue too.
    ("unkept", UNKEPT, 0),
])
@pytest.mark.parametrize("write", ["to_bytes", "save"])
def test_frames_no_put_changed_that_change_are_warned_of_and_noted(rules, tmp_path, case, expected, moved, write):
    with mirabon.open(rules, version=3, name="rules.gfo3") as container:
        first, second = list(container.images())
        with container.edit() as edit:
            if case == "moved":
                edit.put(first.name, moved_stroke(first))  # type: ignore[arg-type]
            else:
                edit.put(second.name, frame_1_pixel_0(second, (0, 0, 248, 255)))  # type: ignore[arg-type]
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                if write == "save":
                    edit.save(tmp_path / "out.gfo3")
                else:
                    edit.to_bytes()
            assert [(w.category, str(w.message)) for w in caught] == [(mirabon.EditWarning, expected)]
            # Told at the caller's line, not the package's.
            assert caught[0].filename == __file__
            assert issubclass(mirabon.EditWarning, UserWarning)
            assert [(str(n), n.texture, n.moved_pixels) for n in edit.notes] == [(expected, 0, moved)]
            assert caught[0].message is edit.notes[0]
            twin = pickle.loads(pickle.dumps(edit.notes[0]))
            assert (type(twin), str(twin), twin.texture, twin.moved_pixels) == (mirabon.EditWarning, expected, 0, moved)
            # The notes are the last write's: the texels put back (a put of
            # indices replaces the texture's earlier puts), none.
            edit.put(first.name, first.indices)  # type: ignore[arg-type]
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                assert edit.to_bytes() == rules
            assert edit.notes == []


def test_no_warning_where_only_the_edited_frames_change(rules):
    with mirabon.open(rules, version=3, name="rules.gfo3") as container:
        first, second = list(container.images())
        with container.edit() as edit:
            # Grey under palette 1 is entries 10 and 11; 11 keeps frame 0's green.
            edit.put(second.name, frame_1_pixel_0(second, (88, 88, 88, 255)))  # type: ignore[arg-type]
            # Green under palette 0 is entries 1 and 11, the same under palette 1.
            pil = first.to_pil(indexed=True)
            pil.putpixel((0, 0), 11)
            edit.put(first.name, pil)  # type: ignore[arg-type]
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                data = edit.to_bytes()
            assert edit.notes == []
    assert rules_indices(data)[0] == 11


def test_lost_alpha_is_named(rules):
    with mirabon.open(rules, version=3, name="rules.gfo3") as container:
        image = next(iter(container.images()))
        rgba = bytearray(image.data)
        rgba[4 * 6 + 3] = 255  # entry 8's alpha, 160, made opaque
        with container.edit() as edit:
            with pytest.raises(mirabon.Error) as refused:
                edit.put(image.name, bytes(rgba))  # type: ignore[arg-type]
            assert "the image's alpha differs from palette 0's" in str(refused.value)
