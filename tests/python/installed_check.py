"""An installed package on an installed library, held to the installed
converter: .ci/install-check runs it in a clean virtual environment (pip)
and on the unpacked Debian packages.

    python3 installed_check.py PACKAGE_DIR CONVERTER CONTAINER

PACKAGE_DIR is the folder the package must be imported from. Needs only
the standard library; Pillow's part runs where Pillow is.
"""
import importlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import mirabon


def main(package_dir: str, converter: str, container: str) -> int:
    where = pathlib.Path(mirabon.__file__).resolve().parent
    if where != pathlib.Path(package_dir).resolve() / "mirabon":
        print(f"installed_check: mirabon comes from {where}, not {package_dir}", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as work:
        input_path = os.path.join(work, os.path.basename(container))
        shutil.copyfile(container, input_path)
        run = subprocess.run([converter, input_path], capture_output=True, text=True, check=True)
        written = {p.name: p.read_bytes() for p in pathlib.Path(work).glob("*.png")}
        lines = []
        out_dir = os.path.join(work, "out")
        os.mkdir(out_dir)
        mirabon.convert(input_path, out_dir=out_dir, on_line=lambda stream, line: lines.append(line))
        if "".join(lines) != run.stdout.replace(work, out_dir):
            print("installed_check: convert's lines differ from the converter's", file=sys.stderr)
            return 1
        with mirabon.open(input_path) as opened:
            made = {os.path.basename(i.name): i.png() for i in opened.images()}
        converted = {p.name: p.read_bytes() for p in pathlib.Path(out_dir).glob("*.png")}
        if not written or made != written or converted != written:
            print("installed_check: the package's images differ from the converter's", file=sys.stderr)
            return 1
        frames = "no Pillow"
        try:
            from PIL import Image
        except ImportError:
            pass
        else:
            importlib.import_module("mirabon.pillow")  # registers the format
            with Image.open(input_path) as image:
                if image.n_frames != len(written):
                    print("installed_check: Pillow sees another number of frames", file=sys.stderr)
                    return 1
            frames = f"{len(written)} Pillow frames"
    print(f"installed_check: ok (mirabon {mirabon.__version__} on libmirabon {mirabon.library_version()}, "
          f"{len(written)} images, {frames})")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
