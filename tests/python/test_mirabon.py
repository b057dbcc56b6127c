"""The package against the converter: the same changes, the same pixels,
the same PNG bytes, the same failures with the same words."""
from __future__ import annotations

import ctypes
import io
import os
import pathlib
import re
import subprocess
import sys
import threading
from typing import List, Optional, Tuple

import pytest
from PIL import Image as PILImage

import mirabon

# The status a converter's message stands for, by its last words.
MESSAGE_ENDINGS = [
    (re.compile(r"^error opening .*\nfailed\.\n\Z", re.S), mirabon.OpenError),
    (re.compile(r"GTPA and GTEX chunks not found\nfailed\.\n\Z"), mirabon.NoChunksError),
    (re.compile(r"failed rendering set \d+ frame \d+\n\Z"), mirabon.RenderError),
    (re.compile(r"failed processing texture\n\Z"), mirabon.TextureError),
    (re.compile(r"decompression did not go as expected\n\Z"), mirabon.ExpansionError),
    (re.compile(r"failed while trying to generate PNG\.\n\Z"), mirabon.ImageError),
    (re.compile(r"failed\.\n\Z"), mirabon.ContainerError),
]


def error_class_of(message: str) -> type:
    for pattern, error in MESSAGE_ENDINGS:
        if pattern.search(message):
            return error
    raise AssertionError(f"no status for the message {message!r}")


def frame_lines(out: str) -> List[str]:
    return re.findall(r"^\d+: frame \d+: palette -?\d+, texture -?\d+$", out, re.M)


def listed(container: mirabon.Container) -> List[str]:
    return [f"{s.index}: frame {c.frame}: palette {c.palette}, texture {c.texture}"
            for s in container.sets for c in s.changes]


def test_every_image_is_the_converters(valid):
    for run in valid:
        with mirabon.open(str(run.path)) as container:
            assert listed(container) == frame_lines(run.out), run.path.name
            assert container.version == (2 if run.path.suffix == ".gfo2" else 3)
            images = list(container.images())
            assert [i.name for i in images] == list(run.images), run.path.name
            for image in images:
                png = run.images[image.name]
                assert image.png() == png, image.name
                decoded = PILImage.open(io.BytesIO(png))
                assert decoded.mode == "RGBA" and decoded.size == image.size, image.name
                assert image.data == decoded.tobytes(), image.name
                assert len(image.data) == image.width * image.height * 4
                texture = container.texture(image.texture)
                assert (texture.width, texture.height) == image.size


def walk_until_failure(path: pathlib.Path) -> Tuple[List[Tuple[Optional[str], bytes]], Optional[mirabon.Error]]:
    """Every image's name and PNG until the first failure, as the converter writes them."""
    done: List[Tuple[Optional[str], bytes]] = []
    try:
        with mirabon.open(str(path)) as container:
            for change in container.changes():
                done.append((change.name, container.png(change.set, change.index)))
    except mirabon.Error as error:
        return done, error
    return done, None


def test_every_failure_raises_its_class_with_the_converters_message(converted):
    failures = 0
    for run in converted.values():
        done, error = walk_until_failure(run.path)
        if run.status == 0:
            assert error is None, f"{run.path.name}: {error}"
            assert dict(done) == run.images, run.path.name
            continue
        failures += 1
        assert error is not None, run.path.name
        assert error.message == run.err, run.path.name
        assert type(error) is error_class_of(run.err), run.path.name
        assert isinstance(error, mirabon.Error) and error.status == type(error).status
        assert str(error) == run.err.rstrip("\n")
    assert failures >= 10


def test_a_path_that_cannot_be_opened(tmp_path):
    absent = tmp_path / "absent.gfo3"
    run = subprocess.run([os.environ["MIRABON_BINARY"], str(absent)], capture_output=True, text=True)
    with pytest.raises(mirabon.OpenError) as raised:
        mirabon.open(str(absent))
    assert raised.value.message == run.stderr
    assert raised.value.status == mirabon.Status.OPEN == 1
    with pytest.raises(mirabon.OpenError):
        mirabon.open(absent, version=2)


def test_arguments_out_of_range_raise_argument_errors(inputs):
    with mirabon.open(str(inputs / "mixed.gfo3" / "mixed.gfo3")) as container:
        cases = [lambda: container.render(9, 0), lambda: container.render(0, 99), lambda: container.render(0, -1),
                 lambda: container.texture(4), lambda: container.png(0, 0), lambda: container.set(-1)]
        for case in cases:
            with pytest.raises(mirabon.ArgumentError) as raised:
                case()
            assert raised.value.message.endswith("\n") and raised.value.status == 9
        with pytest.raises(mirabon.ArgumentError):
            mirabon.open(b"", version=4)


def test_a_closed_container_raises_and_never_crashes(inputs):
    container = mirabon.open(str(inputs / "demo.gfo3" / "demo.gfo3"))
    image = next(container.images())
    data = image.data
    container.close()
    container.close()
    assert container.closed
    for ask in [lambda: container.version, lambda: container.sets, lambda: container.textures,
                lambda: container.render(0, 0), lambda: container.png(0, 0), lambda: list(container.images()),
                lambda: container.texture(0), lambda: container.set_count, image.png]:
        with pytest.raises(mirabon.ArgumentError) as raised:
            ask()
        assert str(raised.value) == "no container is open"
    assert image.data == data  # what was rendered stays the caller's
    with mirabon.open(bytes(pathlib.Path(inputs / "demo.gfo3" / "demo.gfo3").read_bytes())) as from_bytes:
        pass
    with pytest.raises(mirabon.ArgumentError):
        from_bytes.render(0, 0)


def test_bytes_and_path_agree(valid):
    for run in valid:
        data = run.path.read_bytes()
        version = 2 if run.path.suffix == ".gfo2" else 3
        with mirabon.open(str(run.path)) as by_path, \
                mirabon.open(data, version=version, name=str(run.path)) as by_bytes, \
                mirabon.open(bytearray(data), version=version, name=run.path) as by_buffer, \
                mirabon.open(run.path, version=version) as by_path_and_version:
            expected = [(i.name, i.data, i.png()) for i in by_path.images()]
            for other in (by_bytes, by_buffer, by_path_and_version):
                assert other.sets == by_path.sets and other.textures == by_path.textures
                assert [(i.name, i.data, i.png()) for i in other.images()] == expected, run.path.name
        with mirabon.open(data, version=version) as nameless:
            assert all(c.name is None for c in nameless.changes())


def test_the_version_is_guessed_from_the_name_as_the_converter_does(inputs, tmp_path):
    renamed = tmp_path / "two.bin"
    renamed.write_bytes((inputs / "two.gfo2" / "two.gfo2").read_bytes())
    run = subprocess.run([os.environ["MIRABON_BINARY"], str(renamed)], capture_output=True, text=True)
    with mirabon.open(str(renamed)) as guessed:
        assert guessed.version == 3
        assert guessed.notes == "Couldn't guess GFOF type from extension, assuming 3\n"
        assert guessed.notes in run.stdout + run.stderr
    with mirabon.open(renamed, version=2) as given:
        assert given.version == 2 and given.notes == ""


def test_eight_threads_each_with_its_own_container_agree(valid):
    paths = [run.path for run in valid]

    def results(path: pathlib.Path, from_bytes: bool):
        source: mirabon.Source = path.read_bytes() if from_bytes else str(path)
        version = 2 if path.suffix == ".gfo2" else 3
        with mirabon.open(source, version=version if from_bytes else None, name=str(path)) as container:
            return [(i.name, i.data, i.png()) for i in container.images()]

    alone = {path: results(path, False) for path in paths}
    found: List[List[bool]] = [[] for _ in range(8)]

    def work(k: int) -> None:
        for round in range(3):
            for n, path in enumerate(paths):
                found[k].append(results(path, (k + n + round) % 2 == 0) == alone[path])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(len(f) == 3 * len(paths) and all(f) for f in found)


def test_one_container_shared_by_threads_takes_turns(inputs):
    with mirabon.open(str(inputs / "demo.gfo3" / "demo.gfo3")) as container:
        expected = [(i.data, i.png()) for i in container.images()]
        got: List[list] = [None] * 8  # type: ignore[list-item]

        def work(k: int) -> None:
            got[k] = [(i.data, i.png()) for i in container.images()]

        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert all(g == expected for g in got)


def test_numpy_sees_the_pixels_without_a_copy(inputs):
    numpy = pytest.importorskip("numpy")
    with mirabon.open(str(inputs / "mixed.gfo3" / "mixed.gfo3")) as container:
        image = next(container.images())
        array = numpy.asarray(image)
        assert array.shape == (image.height, image.width, 4) and array.dtype == numpy.uint8
        assert array.ctypes.data == ctypes.cast(ctypes.c_char_p(image.data), ctypes.c_void_p).value
        assert not array.flags.writeable
        assert array.tobytes() == image.data
        del image
        assert array.tobytes() == bytes(array.ravel())  # the view keeps the image alive


def test_to_pil_is_the_image(inputs):
    with mirabon.open(str(inputs / "demo.gfo3" / "demo.gfo3")) as container:
        for image in container.images():
            pil = image.to_pil()
            assert pil.mode == "RGBA" and pil.size == image.size and pil.tobytes() == image.data


def test_palettes_as_the_converter_decodes_them(inputs):
    with mirabon.open(str(inputs / "mixed.gfo3" / "mixed.gfo3")) as container:
        for change in container.changes():
            texture = container.texture(change.texture)
            palette = container.palette(change.set, change.index)
            if not texture.indexed:
                assert palette == b""
                continue
            assert len(palette) == 4 * (1 << texture.bits_per_texel)
            colours = {palette[i:i + 4] for i in range(0, len(palette), 4)}
            image = container.render(change.set, change.index)
            pixels = {image.data[i:i + 4] for i in range(0, len(image.data), 4)}
            assert pixels <= colours


# ---- Whole conversions.

def converted_in(folder: pathlib.Path):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.suffix == ".png"}


@pytest.mark.parametrize("jobs", [1, 4, None])
def test_convert_gives_the_converters_lines_and_files(converted, tmp_path, jobs):
    for name in ["demo.gfo3", "mixed.gfo3", "two.gfo2", "bad_stream.gfo3", "entry.gfo3", "no_chunks.gfo3"]:
        run = converted[name]
        out_dir = tmp_path / f"{name}.{jobs}"
        out_dir.mkdir()
        lines: List[Tuple[mirabon.Stream, str]] = []
        error = None
        try:
            mirabon.convert(run.path, out_dir=out_dir, jobs=jobs, on_line=lambda s, l: lines.append((s, l)))
        except mirabon.Error as raised:
            error = raised
        out = "".join(l for s, l in lines if s == mirabon.Stream.OUT)
        err = "".join(l for s, l in lines if s == mirabon.Stream.ERR)
        # Named as if the input lay in out_dir.
        assert out == run.out.replace(str(run.path), str(out_dir / name)), name
        assert err == run.err.replace(str(run.path), str(out_dir / name)), name
        assert converted_in(out_dir) == {pathlib.Path(k).name: v for k, v in run.images.items()}, name
        assert (error is None) == (run.status == 0), name
        if error is not None:
            assert error.message == run.err.splitlines(keepends=True)[-1] or error.message == run.err, name
            assert type(error) is error_class_of(run.err)


def test_convert_beside_the_input_to_the_process_streams(converted, tmp_path):
    run = converted["demo.gfo3"]
    (tmp_path / "demo.gfo3").write_bytes(run.path.read_bytes())
    script = "import sys, mirabon; mirabon.convert(sys.argv[1], jobs=2)"
    done = subprocess.run([sys.executable, "-c", script, "demo.gfo3"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == run.out.replace(str(run.path), "demo.gfo3") and done.stderr == ""
    assert converted_in(tmp_path) == {pathlib.Path(k).name: v for k, v in run.images.items()}


def test_a_stream_that_cannot_be_written_is_an_output_error(inputs, tmp_path):
    (tmp_path / "demo.gfo3").write_bytes((inputs / "demo.gfo3" / "demo.gfo3").read_bytes())
    script = ("import mirabon\ntry:\n  mirabon.convert('demo.gfo3')\n"
              "except mirabon.OutputError as e:\n  raise SystemExit(repr((e.status, e.message)))\n")
    with open("/dev/full", "w") as full:
        done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, stdout=full, stderr=subprocess.PIPE,
                              text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr.strip().endswith(
        repr((mirabon.Status.OUTPUT, "standard output could not be written: No space left on device\n")))


def test_memory_the_library_cannot_have_is_a_no_memory_error(tmp_path):
    subprocess.run([os.environ["MIRABON_MAKE_INPUTS"], str(tmp_path), "large.gfo3"], check=True)
    script = """
import resource, sys, mirabon
container = mirabon.open(sys.argv[1])
pages = int(open("/proc/self/statm").read().split()[5])
cap = pages * resource.getpagesize() + (18 << 20)
resource.setrlimit(resource.RLIMIT_DATA, (cap, cap))
try:
    container.png(0, 0)
except mirabon.NoMemoryError as e:
    raise SystemExit(repr((int(e.status), e.message)))
"""
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "large.gfo3")], capture_output=True,
                          text=True, timeout=120)
    assert done.stderr.strip().endswith(repr((10, "out of memory\n"))), done.stderr


def test_an_exception_in_on_line_is_raised_when_the_run_is_over(converted, tmp_path):
    run = converted["demo.gfo3"]
    seen = []

    def on_line(stream, line):
        seen.append(line)
        raise KeyError("stop")

    with pytest.raises(KeyError):
        mirabon.convert(run.path, out_dir=tmp_path, jobs=2, on_line=on_line)
    assert len(seen) == 1
    assert converted_in(tmp_path) == {pathlib.Path(k).name: v for k, v in run.images.items()}


def test_a_status_no_version_knows_is_an_error_of_its_number():
    error = mirabon.Error.of(99, "")
    assert type(error) is mirabon.Error and error.status == 99 and str(error) == "unknown status"


def test_the_words_of_every_status():
    assert mirabon.status_string(mirabon.Status.OPEN) == "the input cannot be opened"
    assert mirabon.status_string(0) == "success"
    assert mirabon.status_string(99) == "unknown status"
    for status, error in [(s, mirabon.Error.of(s, "")) for s in mirabon.Status if s != 0]:
        assert type(error).status == status and str(error) == mirabon.status_string(status)
        assert type(error).__name__.lower().replace("error", "").replace("_", "") == \
            status.name.lower().replace("_", "")


def test_a_missing_library_says_what_to_install():
    env = dict(os.environ, MIRABON_LIBRARY="/nonexistent/libmirabon.so.0")
    done = subprocess.run([sys.executable, "-c", "import mirabon"], env=env, capture_output=True, text=True)
    assert done.returncode == 1
    assert "mirabon.LibraryNotFound: MIRABON_LIBRARY names /nonexistent/libmirabon.so.0" in done.stderr.replace(
        "mirabon._lib.LibraryNotFound", "mirabon.LibraryNotFound")


def test_the_library_version():
    assert mirabon.library_version() == os.environ.get("MIRABON_EXPECTED_VERSION", mirabon.library_version())
    assert 1 <= mirabon.default_jobs() <= 256


def test_a_large_image_is_the_converters(tmp_path):
    # 4096 x 4096, 64 MiB of pixels.
    subprocess.run([os.environ["MIRABON_MAKE_INPUTS"], str(tmp_path), "large.gfo3"], check=True)
    path = tmp_path / "large.gfo3"
    run = subprocess.run([os.environ["MIRABON_BINARY"], str(path)], capture_output=True, timeout=120)
    assert run.returncode == 0
    with mirabon.open(path) as container:
        (image,) = list(container.images())
        assert image.size == (4096, 4096)
        png = pathlib.Path(image.name).read_bytes()
        assert image.png() == png
        assert image.data == PILImage.open(io.BytesIO(png)).tobytes()


def test_render_into_a_buffer_of_the_callers_is_render(inputs):
    numpy = pytest.importorskip("numpy")
    with mirabon.open(str(inputs / "demo.gfo3" / "demo.gfo3")) as container:
        largest = max(t.width * t.height * 4 for t in container.textures)
        room = bytearray(largest + 3)
        array = numpy.zeros(largest, dtype=numpy.uint8)
        for change in container.changes():
            image = container.render(change.set, change.index)
            size = len(image.data)
            assert container.render_into(change.set, change.index, room) == image.size
            assert bytes(room[:size]) == image.data and room[size:] == bytearray(len(room) - size)
            assert container.render_into(change.set, change.index, array) == image.size
            assert array[:size].tobytes() == image.data
            room[:] = bytes(len(room))
        with pytest.raises(ValueError):
            container.render_into(0, 0, bytearray(3))
        with pytest.raises(TypeError):
            container.render_into(0, 0, bytes(largest))
        room.extend(b"x")  # no export of the buffer is left behind
    with pytest.raises(mirabon.ArgumentError):
        container.render_into(0, 0, bytearray(largest))


def test_an_empty_file_fails_as_the_converter_fails_it(tmp_path):
    empty = tmp_path / "empty.gfo3"
    empty.write_bytes(b"")
    run = subprocess.run([os.environ["MIRABON_BINARY"], str(empty)], capture_output=True, text=True)
    assert run.returncode == 1
    expected = error_class_of(run.stderr)
    for opening in [lambda: mirabon.open(empty), lambda: mirabon.open(empty, version=3),
                    lambda: mirabon.open(b"", name=str(empty))]:
        with pytest.raises(expected) as raised:
            opening()
        assert raised.value.message == run.stderr
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    with pytest.raises(expected) as raised:
        mirabon.convert(empty, out_dir=out_dir, on_line=lambda stream, line: None)
    assert raised.value.message == run.stderr
    assert list(out_dir.iterdir()) == []
