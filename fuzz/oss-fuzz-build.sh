#!/usr/bin/env bash
# Builds every fuzz target the way a continuous fuzzing service (OSS-Fuzz,
# ClusterFuzzLite) builds a project: with the service's compilers and flags
# ($CC, $CXX, $CFLAGS, $CXXFLAGS: its sanitizer and coverage), linked with
# its engine ($LIB_FUZZING_ENGINE), into $OUT. Beside each NAME_fuzzer it
# writes NAME_fuzzer_seed_corpus.zip (the project's own seeds), its options
# (NAME_fuzzer.options) and, where one helps, its dictionary.
#
#   CC=clang CXX=clang++ CFLAGS=... CXXFLAGS=... LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
#     OUT=/out fuzz/oss-fuzz-build.sh
#
# Needs what tools/install-deps tests installs (the seeds are made by the
# test suite's container writer), and zip. $WORK, when set, holds the build.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
: "${CC:?}" "${CXX:?}" "${LIB_FUZZING_ENGINE:?}" "${OUT:?}"
build=${WORK:-$src/build-oss-fuzz}/mirabon
mkdir -p "$build" "$OUT"

# The whole build gets the service's flags (CMake takes CFLAGS and CXXFLAGS
# from the environment); the hardening flags would only fight them.
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMIRABON_TESTS=ON -DMIRABON_HARDENING=OFF \
  -DMIRABON_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" > /dev/null
targets=(run api_calls png_read list_json)
for extra in palette_file edit put_png deflate manifest web_fill; do
  [ -f "$src/fuzz/${extra}_fuzzer.cpp" ] && targets+=("$extra")
done
cmake --build "$build" -j"${MIRABON_BUILD_JOBS:-$(nproc)}" --target make_seeds $(printf '%s_fuzzer ' "${targets[@]}") \
  2>&1 | grep -E -e "error" -e "Built target .*_fuzzer" | tail -n 20

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
"$build/fuzz/make_seeds" "$seeds"

# Which seed folder and dictionary belong to which target.
for name in "${targets[@]}"; do
  case $name in
    run) binary=run_fuzzer folder=in_memory dict=gfof.dict ;;
    png_read | put_png) binary=${name}_fuzzer folder=$name dict=png.dict ;;
    palette_file) binary=palette_file_fuzzer folder=palette_file dict=palette_file.dict ;;
    manifest) binary=manifest_fuzzer folder=manifest dict=manifest.dict ;;
    *) binary=${name}_fuzzer folder=$name dict=gfof.dict ;;
  esac
  cp "$build/fuzz/$binary" "$OUT/"
  rm -f "$OUT/${binary}_seed_corpus.zip"
  (cd "$seeds/$folder" && zip -q -j "$OUT/${binary}_seed_corpus.zip" ./*)
  cp "$src/fuzz/$dict" "$OUT/$binary.dict"
  # A run longer than 10 s is a hang; no single request above 512 MiB.
  printf '[libfuzzer]\ndict = %s.dict\ntimeout = 10\nmalloc_limit_mb = 512\nrss_limit_mb = 2560\n' "$binary" \
    > "$OUT/$binary.options"
done
echo "built into $OUT: ${targets[*]/%/_fuzzer}"
