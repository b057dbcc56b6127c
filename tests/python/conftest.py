"""What the package's tests run against, from the environment ctest gives
(tests/python/CMakeLists.txt):

  MIRABON_LIBRARY      the build's libmirabon.so.0, which the package loads
  MIRABON_BINARY       the converter, whose output every result is held to
  MIRABON_MAKE_INPUTS  make_api_inputs, the library tests' containers
  MIRABON_MAKE_SEEDS   make_seeds, the fuzzing seeds: valid and damaged
                       containers of both versions
"""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
from dataclasses import dataclass, field
from typing import Dict, List

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]


def tool(variable: str) -> str:
    value = os.environ.get(variable)
    if not value:
        pytest.exit(f"{variable} is not set: run these tests through ctest", returncode=2)
    return value


@dataclass
class Converted:
    """The converter's run on one container: its streams, its status and
    the images it left, by file name."""
    path: pathlib.Path
    status: int
    out: str
    err: str
    images: Dict[str, bytes] = field(default_factory=dict)


def run_converter(path: pathlib.Path) -> Converted:
    """The converter on `path`, in a folder of its own: the images land
    beside the input."""
    before = set(path.parent.iterdir())
    run = subprocess.run([tool("MIRABON_BINARY"), str(path)], capture_output=True, env={
        k: v for k, v in os.environ.items() if k != "MIRABON_JOBS"}, timeout=120)
    made = sorted(set(path.parent.iterdir()) - before)
    result = Converted(path, run.returncode, run.stdout.decode(errors="surrogateescape"),
                       run.stderr.decode(errors="surrogateescape"))
    for image in made:
        result.images[str(image)] = image.read_bytes()
        image.unlink()
    return result


@pytest.fixture(scope="session")
def inputs(tmp_path_factory) -> pathlib.Path:
    """The library tests' containers, the example and the seeds, each in a
    folder of its own."""
    root = tmp_path_factory.mktemp("inputs")
    made = root / "made"
    made.mkdir()
    subprocess.run([tool("MIRABON_MAKE_INPUTS"), str(made), "mixed.gfo3", "two.gfo2", "no_chunks.gfo3",
                    "bad_set.gfo3", "entry.gfo3", "bad_format.gfo3", "bad_stream.gfo3", "zero_width.gfo3"],
                   check=True)
    subprocess.run([tool("MIRABON_MAKE_SEEDS"), str(root / "seeds")], check=True, capture_output=True)
    every = root / "every"
    every.mkdir()
    sources = [TOP / "examples" / "demo.gfo3", *sorted(made.iterdir())]
    sources += sorted((root / "seeds" / "gfo3").iterdir()) + sorted((root / "seeds" / "gfo2").iterdir())
    for source in sources:
        folder = every / source.name
        folder.mkdir()
        shutil.copyfile(source, folder / source.name)
    return every


@pytest.fixture(scope="session")
def converted(inputs) -> Dict[str, Converted]:
    """The converter's run on every input, by the input's file name."""
    return {folder.name: run_converter(folder / folder.name) for folder in sorted(inputs.iterdir())}


@pytest.fixture(scope="session")
def valid(converted) -> List[Converted]:
    """The inputs the converter converts without a failure and with an image."""
    return [c for c in converted.values() if c.status == 0 and c.images]
