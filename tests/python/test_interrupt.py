"""Ctrl-C during a conversion: a real SIGINT to a process converting the
benchmark's realistic container stops it within moments, through the
library's cancellation, and raises KeyboardInterrupt there with every
line printed until then delivered."""
from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]

CHILD = r"""
import signal, sys, mirabon
class Stop(Exception):
    pass
def stop(number, frame):
    raise Stop
if sys.argv[5] == "own":
    signal.signal(signal.SIGINT, stop)
if sys.argv[5] == "python, library 0.3":
    mirabon._lib._present.discard("mirabon_stop_when_set")  # as a 0.3 library, without it
lines = 0
def on_line(stream, line):
    global lines
    lines += 1
    sys.stdout.write(f"{stream.name} {line}")
    sys.stdout.flush()
out_dir = sys.argv[2]
try:
    if sys.argv[4] == "on_line":
        mirabon.convert(sys.argv[1], out_dir=out_dir, jobs=int(sys.argv[3]), on_line=on_line)
    else:
        mirabon.convert(sys.argv[1], out_dir=out_dir, jobs=int(sys.argv[3]))
except KeyboardInterrupt:
    sys.stdout.write("KeyboardInterrupt\n")
    sys.exit(130)
except Stop:
    sys.stdout.write("Stop\n")
    sys.exit(131)
sys.stdout.write("finished\n")
"""


@pytest.fixture(scope="module")
def realistic(tmp_path_factory) -> pathlib.Path:
    maker = pathlib.Path(os.environ["MIRABON_MAKE_INPUTS"]).parents[2] / "bench" / "make_workload"
    if not maker.exists():
        pytest.skip("bench/make_workload is not built")
    folder = tmp_path_factory.mktemp("realistic")
    subprocess.run([str(maker), "realistic", str(folder / "realistic.gfo3")], check=True, capture_output=True)
    return folder / "realistic.gfo3"


@pytest.fixture(scope="module")
def full_lines(realistic, tmp_path_factory) -> list:
    """The converter's lines for the whole container, named as if it lay in OUT."""
    folder = tmp_path_factory.mktemp("whole")
    copy = folder / "realistic.gfo3"
    copy.write_bytes(realistic.read_bytes())
    run = subprocess.run([os.environ["MIRABON_BINARY"], "realistic.gfo3"], cwd=folder, capture_output=True,
                         text=True, timeout=300, env=dict(os.environ, MIRABON_JOBS="1"))
    assert run.returncode == 0
    return run.stdout.splitlines(keepends=True)


# Python's own handler raises KeyboardInterrupt; a program's own handler
# raises what it will, which stops the conversion the same way. A 0.3
# library, without mirabon_stop_when_set, is stopped through the package's
# own progress callback.
@pytest.mark.parametrize("jobs", [1, 4])
@pytest.mark.parametrize("delivery", ["on_line", "process streams"])
@pytest.mark.parametrize("handler", ["python", "own", "python, library 0.3"])
def test_ctrl_c_stops_the_conversion_and_raises_keyboard_interrupt(realistic, full_lines, tmp_path, jobs, delivery,
                                                                   handler):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(realistic), str(out_dir), str(jobs),
                              delivery.replace(" ", "_"), handler], cwd=out_dir, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, bufsize=1)
    assert child.stdout is not None
    seen = []
    while len(seen) < 12:
        line = child.stdout.readline()
        assert line, "the child ended before it was interrupted"
        seen.append(line)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    # The rest of its output fits a pipe's buffer: waiting cannot block it.
    child.wait(timeout=60)
    rest, err = child.stdout.read(), child.stderr.read()
    stopped_after = time.monotonic() - sent
    lines = seen + rest.splitlines(keepends=True)
    raised = "Stop" if handler == "own" else "KeyboardInterrupt"
    assert lines[-1] == raised + "\n", (lines[-3:], err)
    assert child.returncode == (131 if handler == "own" else 130)
    assert "Exception ignored" not in err and "Traceback" not in err, err
    printed = [line.split(" ", 1)[1] if delivery == "on_line" else line for line in lines[:-1]]
    if delivery == "on_line":
        out = [p for line, p in zip(lines, printed) if line.startswith("OUT ")]
    else:
        out = printed
    expected = [line.replace("realistic.gfo3", str(out_dir / "realistic.gfo3")) for line in full_lines]
    # Every line up to the stop, in order, none lost; and the stop came
    # long before the end.
    assert out == expected[:len(out)]
    assert len(out) < len(expected) // 2, (len(out), len(expected), stopped_after)
    # No image is left half-written, nor a temporary beside them.
    written = sorted(p.name for p in out_dir.iterdir())
    assert all(name.endswith(".png") for name in written), written


TREE_CHILD = r"""
import sys, mirabon
call, game, work, mod, jobs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
def on_line(stream, line):
    sys.stdout.write(f"{stream.name} {line}")
    sys.stdout.flush()
try:
    if call == "extract":
        mirabon.extract_tree(game, work, jobs=jobs, on_line=on_line)
    else:
        mirabon.pack_tree(work, game, mod, jobs=jobs, ignore_manifest=True, all=True, on_line=on_line)
except KeyboardInterrupt:
    sys.stdout.write("KeyboardInterrupt\n")
    sys.exit(130)
sys.stdout.write("finished\n")
"""

TREE_COPIES = 16


@pytest.fixture(scope="module")
def realistic_game(realistic, tmp_path_factory) -> pathlib.Path:
    """The realistic container 16 times over, a folder each (links to it)."""
    game = tmp_path_factory.mktemp("game")
    for number in range(TREE_COPIES):
        (game / f"level{number:02}").mkdir()
        (game / f"level{number:02}" / "big.gfo3").symlink_to(realistic)
    return game


@pytest.fixture(scope="module")
def realistic_work(realistic_game, tmp_path_factory) -> pathlib.Path:
    work = tmp_path_factory.mktemp("work") / "work"
    import mirabon
    mirabon.extract_tree(realistic_game, work, on_line=lambda stream, line: None)
    return work


def whole_files_only(folder: pathlib.Path) -> list:
    return [p for p in folder.rglob("*") if p.is_file() and not p.name.endswith((".png", ".gfo3", ".json"))]


# Ctrl-C during a tree's extraction or pack: KeyboardInterrupt within the
# deadline, long before the tree's end, every file left whole, and the
# manifest holding only containers extracted whole.
@pytest.mark.parametrize("jobs", [1, 4])
@pytest.mark.parametrize("call", ["extract", "pack"])
def test_ctrl_c_stops_a_tree_and_raises_keyboard_interrupt(realistic_game, realistic_work, tmp_path, call, jobs):
    work = tmp_path / "work" if call == "extract" else realistic_work
    mod = tmp_path / "mod"
    child = subprocess.Popen([sys.executable, "-c", TREE_CHILD, call, str(realistic_game), str(work), str(mod),
                              str(jobs)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
    assert child.stdout is not None
    first = child.stdout.readline()
    assert first.startswith("OUT "), first
    child.send_signal(signal.SIGINT)
    try:
        child.wait(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        pytest.fail("the tree call did not stop within 60 s of SIGINT")
    rest, err = child.stdout.read(), child.stderr.read()
    lines = [first] + rest.splitlines(keepends=True)
    assert lines[-1] == "KeyboardInterrupt\n", (lines[-3:], err)
    assert child.returncode == 130
    assert "Traceback" not in err and "Exception ignored" not in err, err
    if call == "extract":
        assert whole_files_only(work) == []
        done = [line for line in lines if line.startswith("OUT ") and "images" in line and "failure" not in line]
        assert len(done) < TREE_COPIES, done
        manifest = (work / "mirabon-manifest.json").read_text()
        recorded = [number for number in range(TREE_COPIES) if f'"level{number:02}/big.gfo3"' in manifest]
        # Each container recorded has every image it has in the full run.
        assert len(recorded) < TREE_COPIES
        for number in recorded:
            assert sorted(p.name for p in (work / f"level{number:02}").iterdir()) == \
                sorted(p.name for p in (realistic_work / f"level{number:02}").iterdir())
    else:
        assert not mod.exists() or whole_files_only(mod) == []
        said = [line for line in lines if line.startswith("OUT ")]
        assert len(said) < TREE_COPIES, said
