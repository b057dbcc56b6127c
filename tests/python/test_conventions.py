"""The package as Python's conventions have it: errors in the standard
hierarchy, the converter's words everywhere, indices that fit the
library's C types, one rule for jobs, and types mypy can check."""
from __future__ import annotations

import copy
import errno
import os
import pathlib
import pickle
import shutil
import subprocess
import sys

import pytest

import mirabon

TOP = pathlib.Path(__file__).resolve().parents[2]


def test_a_missing_file_is_file_not_found_with_its_errno(tmp_path):
    absent = tmp_path / "absent.gfo3"
    run = subprocess.run([os.environ["MIRABON_BINARY"], str(absent)], capture_output=True, text=True)
    for opening in (lambda: mirabon.open(absent), lambda: mirabon.open(str(absent), version=3),
                    lambda: mirabon.convert(absent, on_line=lambda s, l: None)):
        with pytest.raises(FileNotFoundError) as raised:
            opening()
        error = raised.value
        assert isinstance(error, mirabon.OpenError) and error.status == mirabon.Status.OPEN
        assert error.errno == errno.ENOENT and error.filename == str(absent)
        assert error.message == run.stderr


def test_a_path_through_a_file_is_not_a_directory_error():
    with pytest.raises(NotADirectoryError) as raised:
        mirabon.open(pathlib.Path(__file__) / "x.gfo3")
    assert isinstance(raised.value, mirabon.OpenError) and raised.value.errno == errno.ENOTDIR


def test_every_error_is_an_os_error_keeping_status_and_message(converted):
    for status in mirabon.Status:
        if status == 0:
            continue
        error = mirabon.Error.of(status, "failed rendering set 0 frame 0\n")
        assert isinstance(error, OSError) and isinstance(error, mirabon.Error)
        assert error.status == status and error.message == "failed rendering set 0 frame 0\n"
        assert str(error) == "failed rendering set 0 frame 0"
        for twin in (pickle.loads(pickle.dumps(error)), copy.deepcopy(error)):
            assert type(twin) is type(error) and twin.status == status and twin.message == error.message
    assert issubclass(mirabon.ArgumentError, ValueError)
    missing = mirabon._open_error("error opening x\nfailed.\n", b"/nonexistent/x")
    twin = pickle.loads(pickle.dumps(missing))
    assert type(twin) is mirabon.FileNotFoundOpenError and twin.errno == errno.ENOENT
    damaged = converted["no_chunks.gfo3"]
    try:
        mirabon.open(str(damaged.path))
    except OSError as caught:  # as a thumbnailer catches failures
        assert isinstance(caught, mirabon.NoChunksError) and caught.message == damaged.err
    else:
        raise AssertionError("no_chunks.gfo3 opened")


def test_render_and_images_fail_in_the_converters_words(converted):
    checked = 0
    for run in converted.values():
        if run.status != 1 or "failed rendering" not in run.err:
            continue
        with mirabon.open(str(run.path)) as container:
            failing = None
            try:
                for change in container.changes():
                    failing = change
                    container.png(change.set, change.index)
            except mirabon.Error as from_png:
                assert failing is not None
                for call in (lambda: container.render(failing.set, failing.index),
                             lambda: container.render_into(failing.set, failing.index, bytearray(1 << 24)),
                             lambda: [None for _ in container.images()]):
                    with pytest.raises(mirabon.Error) as raised:
                        call()
                    assert raised.value.message == from_png.message == run.err, run.path.name
                    assert type(raised.value) is type(from_png)
                checked += 1
    assert checked >= 1


def test_png_after_close_raises_though_it_was_made_before(inputs):
    container = mirabon.open(str(inputs / "demo.gfo3" / "demo.gfo3"))
    image = next(container.images())
    image.png()
    container.close()
    with pytest.raises(mirabon.ArgumentError):
        image.png()


@pytest.mark.parametrize("jobs", [0, -1, 257, 2 ** 40])
def test_jobs_out_of_range_are_one_error(converted, tmp_path, jobs):
    with pytest.raises(mirabon.ArgumentError) as raised:
        mirabon.convert(converted["demo.gfo3"].path, out_dir=tmp_path, jobs=jobs, on_line=lambda s, l: None)
    assert str(raised.value) == f"jobs must be from 1 to 256 (or None), not {jobs}"
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError):
        mirabon.convert(converted["demo.gfo3"].path, out_dir=tmp_path, jobs=2.0)  # type: ignore[arg-type]


def test_indices_beyond_the_c_types_are_refused_not_cut(inputs):
    with mirabon.open(str(inputs / "demo.gfo3" / "demo.gfo3")) as container:
        sets = container.set_count
        textures = container.texture_count
        cases = [
            (lambda: container.set(2 ** 32), f"set {2 ** 32} is not in the container, which has {sets}"),
            (lambda: container.render(2 ** 32 + 1, 0), f"set {2 ** 32 + 1} is not in the container, which has {sets}"),
            (lambda: container.png(-2 ** 32, 0), f"set {-2 ** 32} is not in the container, which has {sets}"),
            (lambda: container.texture(2 ** 32 + 3),
             f"texture {2 ** 32 + 3} is not in the container, which has {textures}"),
            (lambda: container.render(0, 2 ** 64), f"set 0 has no change {2 ** 64}"),
            (lambda: container.png(0, 2 ** 64 + 1), f"set 0 has no change {2 ** 64 + 1}"),
            (lambda: container.palette(0, -1), "set 0 has no change -1"),
        ]
        for call, words in cases:
            with pytest.raises(mirabon.ArgumentError) as raised:
                call()
            assert str(raised.value) == words


def test_a_stored_set_count_with_its_top_bit_is_negative_as_the_converter_prints(inputs, tmp_path):
    data = bytearray((inputs / "demo.gfo3" / "demo.gfo3").read_bytes())
    at = 0
    while data[at:at + 4] != b"GTPA":
        at += int.from_bytes(data[at + 4:at + 8], "big")
    data[at + 8 + 8] |= 0x80
    path = tmp_path / "negative.gfo3"
    path.write_bytes(bytes(data))
    run = subprocess.run([os.environ["MIRABON_BINARY"], str(path)], capture_output=True, text=True)
    with mirabon.open(str(path)) as container:
        assert container.set_count < 0 and container.sets == [] and list(container.images()) == []
        assert f"\n{container.set_count} texture sets\n" in run.stdout


def docs_examples() -> str:
    """docs/python.md's Python examples, each a function of its own."""
    text = (TOP / "docs" / "python.md").read_text()
    blocks = text.split("```python\n")[1:]
    body = ["from __future__ import annotations", "import mirabon", "import mirabon.pillow"]
    for k, block in enumerate(blocks):
        code = block.split("```", 1)[0]
        body.append(f"def example_{k}() -> None:")
        body += ["    " + line if line else "" for line in code.splitlines()]
        body.append("    pass")
    return "\n".join(body) + "\n"


def test_mypy_strict_is_clean_on_the_package_and_the_docs_examples(tmp_path):
    if shutil.which("mypy") is None and subprocess.run([sys.executable, "-c", "import mypy"]).returncode:
        pytest.skip("mypy is not installed (tools/install-deps python)")
    (tmp_path / "examples.py").write_text(docs_examples())
    config = TOP / "python" / "pyproject.toml"
    for target in ([str(TOP / "python" / "mirabon")], [str(tmp_path / "examples.py")]):
        done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--config-file", str(config),
                               "--cache-dir", str(tmp_path / "cache"), *target],
                              capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, MYPYPATH=str(TOP / "python")))
        assert done.returncode == 0, done.stdout + done.stderr


def test_the_typing_holds_what_it_says(tmp_path):
    if subprocess.run([sys.executable, "-c", "import mypy"]).returncode:
        pytest.skip("mypy is not installed (tools/install-deps python)")
    (tmp_path / "wrong.py").write_text(
        "import mirabon\n"
        "def f(c: mirabon.Container) -> None:\n"
        "    c.render_into(0, 0, 12345)\n")
    (tmp_path / "right.py").write_text(
        "import mirabon\n"
        "def f(c: mirabon.Container) -> None:\n"
        "    i = c.render(0, 0)\n"
        + "".join(f"    reveal_type({e})\n" for e in ("i.set", "i.frame", "i.palette", "i.texture", "i.name", "c.notes")))
    config = TOP / "python" / "pyproject.toml"
    run = [sys.executable, "-m", "mypy", "--strict", "--config-file", str(config), "--cache-dir", str(tmp_path / "c")]
    env = dict(os.environ, MYPYPATH=str(TOP / "python"))
    wrong = subprocess.run(run + [str(tmp_path / "wrong.py")], capture_output=True, text=True, env=env, timeout=300)
    assert wrong.returncode == 1 and "render_into" in wrong.stdout
    right = subprocess.run(run + [str(tmp_path / "right.py")], capture_output=True, text=True, env=env, timeout=300)
    revealed = [line.split("Revealed type is ")[1] for line in right.stdout.splitlines() if "Revealed type" in line]
    assert revealed == ['"builtins.int"'] * 4 + ['"Union[builtins.str, None]"', '"builtins.str"'], right.stdout
    # A Pillow image, wherever Pillow's types are installed (Debian's 9.4 has none).
    assert mirabon.Image.to_pil.__annotations__["return"].strip("'\"") == "PILImage.Image"
    assert mirabon.Container.render_into.__annotations__["buffer"].strip("'\"") == "WriteableBuffer"


def test_file_system_failures_are_pythons_own_errors_naming_the_path(inputs, tmp_path):
    demo = inputs / "demo.gfo3" / "demo.gfo3"
    kept = tmp_path / "kept.gfo3"
    kept.write_bytes(b"mine")
    folder = tmp_path / "folder.gfo3"
    folder.mkdir()
    with mirabon.open(demo) as container, container.edit() as edit:
        cases = [
            (lambda: edit.save(tmp_path / "missing" / "x.gfo3"), FileNotFoundError, mirabon.ImageError,
             errno.ENOENT, tmp_path / "missing" / "x.gfo3"),
            (lambda: edit.save(kept, overwrite=False), FileExistsError, mirabon.ArgumentError, errno.EEXIST, kept),
            (lambda: edit.save(folder), IsADirectoryError, mirabon.ImageError, errno.EISDIR, folder),
            (lambda: edit.save(kept / "x.gfo3"), NotADirectoryError, mirabon.ImageError, errno.ENOTDIR,
             kept / "x.gfo3"),
            (lambda: mirabon.open(folder), IsADirectoryError, mirabon.OpenError, errno.EISDIR, folder),
            (lambda: mirabon.open(folder, version=3), IsADirectoryError, mirabon.OpenError, errno.EISDIR, folder),
        ]
        for call, system, status, number, path in cases:
            with pytest.raises(system) as raised:
                call()
            error = raised.value
            assert isinstance(error, status) and isinstance(error, mirabon.Error), type(error)
            assert error.errno == number and error.filename == str(path) and str(path) in str(error)
            twin = pickle.loads(pickle.dumps(error))
            assert type(twin) is type(error) and twin.errno == number and twin.filename == str(path)
    assert kept.read_bytes() == b"mine"


def test_convert_makes_its_out_dir_as_the_kits_o_does(converted, tmp_path):
    demo = converted["demo.gfo3"]
    out_dir = tmp_path / "made" / "deeper"
    mirabon.convert(demo.path, out_dir=out_dir, on_line=lambda s, l: None)
    assert sorted(p.name for p in out_dir.iterdir()) == sorted(pathlib.Path(p).name for p in demo.images)
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(FileExistsError) as raised:
        mirabon.convert(demo.path, out_dir=tmp_path / "file", on_line=lambda s, l: None)
    assert isinstance(raised.value, mirabon.ImageError) and raised.value.filename == str(tmp_path / "file")


def test_a_short_buffer_for_render_into_is_an_argument_error(inputs):
    with mirabon.open(inputs / "demo.gfo3" / "demo.gfo3") as container:
        change = next(container.changes())
        with pytest.raises(mirabon.ArgumentError) as raised:
            container.render_into(change.set, change.index, bytearray(3))
        assert str(raised.value).startswith("the image needs ") and str(raised.value).endswith(" the buffer has 3")
        with pytest.raises(TypeError):
            container.render_into(change.set, change.index, bytes(1 << 20))


def test_the_guides_python_blocks_run_in_order_as_a_reader_pastes_them(tmp_path):
    """docs/python.md's ```python blocks, one after the other in one
    interpreter, in a folder holding the project's examples/. The guide
    uses numpy and Pillow, as its reader has them."""
    pytest.importorskip("numpy")
    pytest.importorskip("PIL")
    text = (TOP / "docs" / "python.md").read_text()
    script = "\n".join(block.split("```", 1)[0] for block in text.split("```python\n")[1:])
    shutil.copytree(TOP / "examples", tmp_path / "examples")
    run = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=300,
                         env={k: v for k, v in os.environ.items() if k != "MIRABON_JOBS"})
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-4000:]
    assert (tmp_path / "demo.edited.gfo3").exists() and (tmp_path / "demo.gif").exists()


def test_every_public_name_says_what_it_is_and_images_are_not_made_by_hand():
    import inspect
    missing = []
    for name in mirabon.__all__:
        public = getattr(mirabon, name)
        if not (public.__doc__ or "").strip():
            missing.append(name)
        if not inspect.isclass(public) or issubclass(public, BaseException):
            continue
        for attribute, value in vars(public).items():
            if not attribute.startswith("_") and (isinstance(value, property) or inspect.isfunction(value)):
                if not (value.__doc__ or "").strip():
                    missing.append(f"{name}.{attribute}")
    assert missing == []
    # help() shows no constructor's internals where a container makes the objects.
    for made in (mirabon.Image, mirabon.Indices):
        assert list(inspect.signature(made).parameters) == []
        with pytest.raises(TypeError, match="made by their container|made by its container"):
            made()
    # A status the package knows is a Status, as Error.status is typed.
    assert type(mirabon.Error.of(7, "x\n").status) is mirabon.Status
    assert mirabon.Error.of(99, "x\n").status == 99


def test_without_numpy_the_package_works_as_before(inputs, tmp_path):
    """numpy hidden from a child: everything but the numpy forms works,
    and those say what they need."""
    child = r"""
import pickle, sys
sys.modules["numpy"] = None  # an import of it fails
import mirabon
with mirabon.open(sys.argv[1]) as container:
    images = list(container.images())
    image = images[0]
    assert pickle.loads(pickle.dumps(image)).data == image.data and bytes(image) == image.data
    assert list(container.set(0).images())[0].data == container.render(0, images[0].change.index).data
    with container.edit() as edit:
        edit.put(image.name, image.indices.data)
        edit.put(image.name, image)
        edit.set_palette(image.palette, image.palette_rgba)
        assert edit.to_bytes()
        try:
            edit.put(image.name, [1, 2])
        except TypeError as refused:
            assert "put takes" in str(refused), refused
        else:
            raise AssertionError("a list was put")
    try:
        image.palette_array
    except ImportError:
        pass
    else:
        raise AssertionError("palette_array without numpy")
print("ok")
"""
    run = subprocess.run([sys.executable, "-c", child, str(inputs / "demo.gfo3" / "demo.gfo3")], capture_output=True,
                         text=True, timeout=120, cwd=tmp_path)
    assert run.returncode == 0 and run.stdout == "ok\n", run.stderr
