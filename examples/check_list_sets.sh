#!/bin/sh
# Runs examples/list_sets.py on a container the tests' writer makes, and
# holds it to the converter: the same changes, the same PNG bytes.
#   check_list_sets.sh PYTHON LIBRARY MAKE_API_INPUTS MIRABON
set -eu
python=$1 library=$2 make_inputs=$3 mirabon=$4
example=$(cd "$(dirname "$0")" && pwd)/list_sets.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$make_inputs" . mixed.gfo3
"$mirabon" mixed.gfo3 >cli.out
MIRABON_LIBRARY=$library "$python" "$example" mixed.gfo3 0 1 frame.png >example.out

fail() {
  echo "check_list_sets: $*" >&2
  echo "--- the example printed:" >&2
  cat example.out >&2
  exit 1
}
grep -qx 'mixed.gfo3: version 3, 3 palettes, 4 textures, 4 texture sets' example.out ||
  fail "no summary line"
# The converter's frame lines, each with the texture's size when it has one.
sed -n 's/^\([0-9]*: frame [0-9]*: palette -*[0-9]*, texture -*[0-9]*\).*/\1/p' example.out >example.frames
grep -E '^[0-9]+: frame ' cli.out >cli.frames
cmp -s example.frames cli.frames || fail "changes differ from the converter's"
grep -qx '0: frame 2: palette 0, texture 0 (13x7, 8 bpp)' example.out || fail "no texture size"
cmp -s frame.png mixed.gfo3_00_002.png || fail "the saved PNG differs from the converter's file"
grep -qx "set 0 change 1: $(wc -c <frame.png | tr -d ' ') bytes of PNG in frame.png" example.out ||
  fail "no line for the saved PNG"
echo "check_list_sets: ok"
