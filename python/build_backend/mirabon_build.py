"""The package's own build backend: the package is Python alone, so its
wheel is a zip of the package and its metadata, made here with the
standard library. A build needs nothing to be installed or downloaded, so
`pip install ./python` works in a new virtual environment without a
network (pip's isolated build has nothing to fetch)."""
from __future__ import annotations

import base64
import hashlib
import io
import os
import pathlib
import re
import tarfile
import zipfile
from typing import List, Optional, Tuple

HERE = pathlib.Path(__file__).resolve().parents[1]
NAME = "mirabon"
# The MIT notice travels with every copy: the tree's LICENSE, or the copy
# an sdist carries beside pyproject.toml.
LICENSE = HERE / "LICENSE" if (HERE / "LICENSE").exists() else HERE.parent / "LICENSE"
# Where the project's source and documentation are published; whoever
# publishes it sets this.
PROJECT_URL = os.environ.get("MIRABON_PROJECT_URL", "https://mirabon.invalid/")
SUMMARY = "GFOF texture containers (.gfo2, .gfo3) from Python through libmirabon, and a Pillow plugin"
TAG = "py3-none-any"


def version() -> str:
    text = (HERE / NAME / "__init__.py").read_text()
    found = re.search(r'^__version__ = "([^"]+)"$', text, re.M)
    if found is None:
        raise RuntimeError("no __version__ in mirabon/__init__.py")
    return found.group(1)


def package_files() -> List[pathlib.Path]:
    return sorted(p for p in (HERE / NAME).iterdir() if p.suffix == ".py" or p.name == "py.typed")


def metadata() -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {NAME}", f"Version: {version()}", f"Summary: {SUMMARY}",
             "License: MIT", "License-File: LICENSE", f"Project-URL: Source, {PROJECT_URL}",
             f"Project-URL: Documentation, {PROJECT_URL}docs/python.md", "Requires-Python: >=3.10", "Classifier: Programming Language :: Python :: 3",
             "Classifier: Operating System :: POSIX :: Linux", "Classifier: Typing :: Typed",
             "Provides-Extra: pillow", 'Requires-Dist: Pillow; extra == "pillow"',
             "Provides-Extra: numpy", 'Requires-Dist: numpy; extra == "numpy"',
             "Description-Content-Type: text/markdown"]
    return "\n".join(lines) + "\n\n" + (HERE / "README.md").read_text()


def dist_info() -> str:
    return f"{NAME}-{version()}.dist-info"


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def wheel_entries(editable: bool = False) -> List[Tuple[str, bytes]]:
    """Every file of the wheel but RECORD, by its name in the wheel; an
    editable wheel holds, in place of the package, a .pth naming the
    folder it is in, so the tree's own files are imported."""
    if editable:
        entries = [(f"__editable__.{NAME}.pth", (str(HERE) + "\n").encode())]
    else:
        entries = [(f"{NAME}/{p.name}", p.read_bytes()) for p in package_files()]
    info = dist_info()
    entries.append((f"{info}/METADATA", metadata().encode()))
    entries.append((f"{info}/LICENSE", LICENSE.read_bytes()))
    entries.append((f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: {NAME}_build\n"
                                      f"Root-Is-Purelib: true\nTag: {TAG}\n").encode()))
    entries.append((f"{info}/top_level.txt", f"{NAME}\n".encode()))
    return entries


def _write_zip_entry(archive: zipfile.ZipFile, name: str, data: bytes) -> None:
    # A fixed date and mode: the same sources give the same wheel.
    entry = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    entry.external_attr = 0o644 << 16
    entry.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(entry, data)


# ---- The hooks pip calls.

def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Optional[dict] = None) -> str:
    target = pathlib.Path(metadata_directory) / dist_info()
    target.mkdir(parents=True, exist_ok=True)
    for name, data in wheel_entries():
        if name.startswith(dist_info() + "/"):
            (target / name.split("/", 1)[1]).write_bytes(data)
    return dist_info()


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    return _wheel(wheel_directory, editable=False)


def get_requires_for_build_editable(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_editable(metadata_directory: str, config_settings: Optional[dict] = None) -> str:
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory: str, config_settings: Optional[dict] = None,
                   metadata_directory: Optional[str] = None) -> str:
    return _wheel(wheel_directory, editable=True)


def _wheel(wheel_directory: str, editable: bool) -> str:
    name = f"{NAME}-{version()}-{TAG}.whl"
    entries = wheel_entries(editable)
    record = "\n".join([_record_line(n, d) for n, d in entries] + [f"{dist_info()}/RECORD,,"]) + "\n"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w") as archive:
        for entry_name, data in entries:
            _write_zip_entry(archive, entry_name, data)
        _write_zip_entry(archive, f"{dist_info()}/RECORD", record.encode())
    return name


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    stem = f"{NAME}-{version()}"
    files = [p.relative_to(HERE) for p in package_files()]
    files += [pathlib.Path("pyproject.toml"), pathlib.Path("README.md"),
              pathlib.Path("build_backend") / pathlib.Path(__file__).name]
    with tarfile.open(os.path.join(sdist_directory, stem + ".tar.gz"), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for relative in files:
            tar.add(HERE / relative, arcname=f"{stem}/{relative}")
        tar.add(LICENSE, arcname=f"{stem}/LICENSE")
        info = tarfile.TarInfo(f"{stem}/PKG-INFO")
        data = metadata().encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return stem + ".tar.gz"


def install_metadata(site_directory: str) -> None:
    """The metadata of an installed package, as Debian's Python packages
    have it (no RECORD: dpkg keeps the list of files):
    python3 mirabon_build.py SITE_DIRECTORY."""
    target = pathlib.Path(site_directory) / dist_info()
    target.mkdir(parents=True, exist_ok=True)
    # The licence is the package's copyright file there.
    (target / "METADATA").write_text("".join(line for line in metadata().splitlines(keepends=True)
                                             if not line.startswith("License-File:")))


if __name__ == "__main__":
    import sys
    install_metadata(sys.argv[1])
