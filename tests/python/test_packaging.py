"""The package as pip builds it: the wheel and the sdist carry the licence
and the metadata an index shows, and an editable install imports the
tree's own files."""
from __future__ import annotations

import email
import importlib.util
import os
import pathlib
import subprocess
import sys
import tarfile
import zipfile

import pytest

TOP = pathlib.Path(__file__).resolve().parents[2]


def backend():
    spec = importlib.util.spec_from_file_location("mirabon_build", TOP / "python" / "build_backend" / "mirabon_build.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_wheel_and_the_sdist_carry_the_licence_and_the_projects_address(tmp_path):
    build = backend()
    licence = (TOP / "LICENSE").read_bytes()
    wheel = zipfile.ZipFile(tmp_path / build.build_wheel(str(tmp_path)))
    info = build.dist_info()
    assert wheel.read(f"{info}/LICENSE") == licence
    metadata = email.message_from_bytes(wheel.read(f"{info}/METADATA"))
    assert metadata["License-File"] == "LICENSE" and metadata["License"] == "MIT"
    assert [url.split(", ")[0] for url in metadata.get_all("Project-URL")] == ["Source", "Documentation"]
    assert f"{info}/LICENSE,sha256=" in wheel.read(f"{info}/RECORD").decode()
    with tarfile.open(tmp_path / build.build_sdist(str(tmp_path))) as sdist:
        stem = f"mirabon-{build.version()}"
        assert sdist.extractfile(f"{stem}/LICENSE").read() == licence
        assert email.message_from_bytes(sdist.extractfile(f"{stem}/PKG-INFO").read())["License-File"] == "LICENSE"
        sdist.extractall(tmp_path / "unpacked")
    # A wheel made from the sdist alone still has it.
    unpacked = tmp_path / "unpacked" / stem
    (tmp_path / "from-sdist").mkdir(exist_ok=True)
    again = subprocess.run([sys.executable, "-c", "import sys, mirabon_build; print(mirabon_build.build_wheel(sys.argv[1]))",
                            str(tmp_path / "from-sdist")], capture_output=True, text=True,
                           env=dict(os.environ, PYTHONPATH=str(unpacked / "build_backend")))
    assert again.returncode == 0, again.stderr
    rebuilt = zipfile.ZipFile(tmp_path / "from-sdist" / again.stdout.strip())
    assert rebuilt.read(f"{info}/LICENSE") == licence


def test_an_editable_install_imports_the_tree(tmp_path):
    if subprocess.run([sys.executable, "-c", "import ensurepip"], capture_output=True).returncode:
        pytest.skip("python3-venv is not installed (tools/install-deps python)")
    venv = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONPYCACHEPREFIX")}
    env["PIP_CONFIG_FILE"] = os.devnull
    done = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-index", "-e",
                           str(TOP / "python")], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    where = subprocess.run([str(venv / "bin" / "python"), "-c", "import mirabon; print(mirabon.__file__)"],
                           capture_output=True, text=True, env=env, timeout=60)
    assert where.returncode == 0, where.stderr
    assert pathlib.Path(where.stdout.strip()) == TOP / "python" / "mirabon" / "__init__.py"
