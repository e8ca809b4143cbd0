#!/usr/bin/env bash
# Fails when a C++ source of the project differs from what clang-format makes of it with the
# tree's .clang-format. Skipped (exit 77) where clang-format is not installed.
# Usage: check_format.sh <project root>
set -euo pipefail
root=${1:-.}
cd "$root"
if ! command -v clang-format >/dev/null; then
  echo "clang-format is not installed: the format check is skipped"
  exit 77
fi
mapfile -d '' files < <(find src config tests -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
clang-format --dry-run --Werror "${files[@]}"
echo "${#files[@]} files formatted as .clang-format says"
