#!/bin/sh
# Writes the C test's containers to a scratch folder and runs it on them.
#   run_c_test.sh MAKE_API_INPUTS API_C_TEST VERSION
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/inputs" "$work/scratch"
"$1" "$work/inputs"
"$2" "$work/inputs" "$work/scratch" "$3"
