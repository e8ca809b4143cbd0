#!/usr/bin/env bash
# Configures (once) and builds one build folder. Usage: build.sh <folder> [cmake -D options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja "$@"
elif (($#)); then
  cmake "$dir" "$@" >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc)"
