#!/bin/sh
# Runs a C test on the libmirabon.so.0 of another folder, after checking
# that the dynamic linker takes that one.
#   run_on_library.sh LIBRARY_DIR MAKE_API_INPUTS C_TEST [ARGUMENT...]
set -eu
dir=$1
shift
LD_LIBRARY_PATH=$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH
found=$(ldd "$2" | sed -n 's/^[[:space:]]*libmirabon\.so\.0 => \([^ ]*\).*/\1/p')
if [ "$found" != "$dir/libmirabon.so.0" ]; then
  echo "run_on_library.sh: $2 loads '$found', not $dir/libmirabon.so.0" >&2
  exit 1
fi
exec sh "$(dirname "$0")/run_c_test.sh" "$@"
