"""extract_tree and pack_tree: a game out and back through the library's
tree calls, with the kit's own lines and refusals."""
from __future__ import annotations

import pathlib
import shutil
import subprocess

import pytest

import mirabon
from conftest import tool

TOP = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def game(tmp_path: pathlib.Path) -> pathlib.Path:
    """Two same-named copies of the example in two folders, and a text file."""
    root = tmp_path / "game"
    for folder in ("level1", "level2/deep"):
        (root / folder).mkdir(parents=True)
        shutil.copy(TOP / "examples" / "demo.gfo3", root / folder / "tex.gfo3")
    (root / "readme.txt").write_text("not a container\n")
    return root


def test_a_tree_goes_out_with_its_manifest_and_back_only_what_changed(game, tmp_path):
    work, mod = tmp_path / "work", tmp_path / "mod"
    lines = []
    mirabon.extract_tree(game, work, on_line=lambda stream, line: lines.append((stream, line)))
    assert lines[-1] == (mirabon.Stream.OUT, "2 inputs, 26 images, 0 failures\n")
    assert (work / "mirabon-manifest.json").is_file()
    assert sorted(p.name for p in (work / "level2" / "deep").iterdir())[0] == "tex.gfo3_00_000.png"
    # The same images as the converter's.
    converted = subprocess.run([tool("MIRABON_BINARY"), str(game / "level1" / "tex.gfo3")], capture_output=True)
    assert converted.returncode == 0
    assert (work / "level1" / "tex.gfo3_01_000.png").read_bytes() == \
        (game / "level1" / "tex.gfo3_01_000.png").read_bytes()
    for made in (game / "level1").glob("*.png"):
        made.unlink()

    lines.clear()
    mirabon.pack_tree(work, game, mod, on_line=lambda stream, line: lines.append((stream, line)))
    assert lines == [(mirabon.Stream.OUT, "2 containers: 0 packed, 2 unchanged, 0 failures\n")]
    assert not mod.exists() or not any(mod.rglob("*.gfo3"))
    mirabon.pack_tree(work, game, mod, all=True, on_line=lambda stream, line: None)
    assert sorted(str(p.relative_to(mod)) for p in mod.rglob("*.gfo3")) == ["level1/tex.gfo3",
                                                                            "level2/deep/tex.gfo3"]


def test_a_container_updated_since_is_an_edit_error_naming_it(game, tmp_path):
    work, mod = tmp_path / "work", tmp_path / "mod"
    mirabon.extract_tree(game, work, indexed=True, on_line=lambda stream, line: None)
    # An image changed, so its container is packed; but the game was
    # updated since (a chunk the converter skips added at its end).
    image = work / "level1" / "tex.gfo3_00_000.png"
    image.write_bytes(image.read_bytes() + b"x")
    data = (game / "level1" / "tex.gfo3").read_bytes() + b"JUNK\x08\x00\x00\x00"
    (game / "level1" / "tex.gfo3").write_bytes(data)
    with pytest.raises(mirabon.EditError) as raised:
        mirabon.pack_tree(work, game, mod, on_line=lambda stream, line: None)
    assert raised.value.message.startswith(f"mirabon-kit: {game}/level1/tex.gfo3: is not the container its images")


def test_a_damaged_manifest_is_refused_and_bad_arguments_are_argument_errors(game, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "mirabon-manifest.json").write_text("{")
    with pytest.raises(mirabon.ContainerError) as raised:
        mirabon.extract_tree(game, work, on_line=lambda stream, line: None)
    assert "damaged: not JSON" in raised.value.message
    with pytest.raises(mirabon.ArgumentError):
        mirabon.extract_tree(tmp_path / "absent", work)
    with pytest.raises(mirabon.ArgumentError):
        mirabon.extract_tree(game, work, jobs=0)
    with pytest.raises(mirabon.ArgumentError):
        mirabon.pack_tree(work, game, tmp_path / "mod", names=[""])
