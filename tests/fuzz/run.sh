#!/usr/bin/env bash
# Builds the libFuzzer targets in a clang tree of their own and runs one for a bounded time.
# usage: run.sh SOURCE_DIR FUZZ_BUILD_DIR TARGET SECONDS
set -euo pipefail
src=$1 build=$2 target=$3 seconds=$4
command -v clang++-16 >/dev/null || { echo "clang++-16 missing (scripts/install-deps installs it)"; exit 1; }
# One configure and build for all targets; ctest may start several fuzz tests at once.
exec 9>"$build.lock"
mkdir -p "$build"
flock 9
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-16 -DTARNWICK_FUZZ=ON >/dev/null
fi
cmake --build "$build" --target "fuzz_$target" --parallel "$(nproc)" >/dev/null
flock -u 9
corpus="$build/corpus-$target"
rm -rf "$corpus" && mkdir -p "$corpus"
cp "$src/tests/fuzz/corpus/$target"/* "$corpus"/
mkdir -p "$build/artifacts"
# No crash, hang, leak or sanitizer report may come out of the bounded run.
"$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 "$corpus"
