#!/bin/sh
# Writes the C tests' containers to a scratch folder and runs a test on them.
#   run_c_test.sh MAKE_API_INPUTS C_TEST [ARGUMENT...]
#   (the test is run as C_TEST INPUTS_DIR SCRATCH_DIR ARGUMENT...)
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/inputs" "$work/scratch"
"$1" "$work/inputs"
test=$2
shift 2
"$test" "$work/inputs" "$work/scratch" "$@"
