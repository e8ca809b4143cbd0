#!/usr/bin/env bash
# Configures (once) and builds one build folder. Usage: build.sh <folder> [cmake -D options...]
# QM_BUILD_JOBS sets the number of parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
export CCACHE_BASEDIR=$PWD
if [[ ! -f "$dir/build.ninja" ]]; then
  launcher=()
  # ccache, where installed, lets several build folders of one tree share their compilations.
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@"
elif (($#)); then
  cmake "$dir" "$@" >/dev/null
fi
cmake --build "$dir" --parallel "${QM_BUILD_JOBS:-$(nproc)}"
