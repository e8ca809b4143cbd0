#!/usr/bin/env bash
# Compares the coding tools' search walk with ripgrep run single-threaded in path order
# (`rg -j1 --sort path`) on the same files: a generated tree of 20000 files with nested
# .gitignore files, and a copy of this repository's checkout. Prints both times and the ratio.
#
#   bash scripts/bench-search.sh [build folder, default build-test]
#
# Needs the search_bench target built (`cmake --build build-test --target search_bench`) and
# Debian's ripgrep; without ripgrep it prints our times only.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-test}"
bench="$build/tests/code/search_bench"
[ -x "$bench" ] || { echo "build the search_bench target first ($bench)" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The generated tree: 20000 text files of 40 to 120 lines in folders four levels deep, a
# .gitignore in every second folder (some of whose files it ignores), and one rare word.
python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
words = ["alpha", "beta", "gamma", "delta", "value", "index", "return", "struct", "const", "buffer",
         "count", "error", "result", "option", "parse", "token", "stream", "config", "handle", "state"]
files = 0
folder_id = 0
while files < 20000:
    folder_id += 1
    parts = [f"d{rng.randrange(8)}" for _ in range(rng.randrange(1, 5))] + [f"f{folder_id}"]
    folder = os.path.join(root, *parts)
    os.makedirs(folder, exist_ok=True)
    if folder_id % 2 == 0:
        with open(os.path.join(folder, ".gitignore"), "w") as f:
            f.write("*.log\n/build/\n!keep.log\n# generated\ntmp*/\n")
    for i in range(20):
        name = f"file{i}.{'log' if i % 10 == 9 else 'txt'}"
        lines = []
        for n in range(rng.randrange(40, 120)):
            lines.append(" ".join(rng.choice(words) for _ in range(rng.randrange(4, 12))))
        if rng.randrange(200) == 0:
            lines.append("the needle_word_xyz is here")
        with open(os.path.join(folder, name), "w") as f:
            f.write("\n".join(lines) + "\n")
        files += 1
        if files >= 20000:
            break
with open(os.path.join(root, ".gitignore"), "w") as f:
    f.write("*.bak\n")
PY
git -C "$work/tree" init -q

mkdir -p "$work/repo"
git -C "$here" archive HEAD | tar -x -C "$work/repo"
git -C "$work/repo" init -q

# The best wall time in milliseconds of five runs of a command, process start included.
best_of_five() {
    local best="" t0 t1 ms
    for _ in 1 2 3 4 5; do
        t0=$(date +%s%N)
        "$@" >/dev/null 2>&1 || true
        t1=$(date +%s%N)
        ms=$(( (t1 - t0) / 1000000 ))
        if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    echo "$best"
}

for target in "tree:needle_word_xyz" "repo:write_debug_line"; do
    name="${target%%:*}"
    pattern="${target#*:}"
    folder="$work/$name"
    lines=$("$bench" "$folder" "$pattern" 1 | cut -d' ' -f1)
    ours=$(best_of_five "$bench" "$folder" "$pattern" 1)
    if command -v rg >/dev/null; then
        rg_lines=$(rg -j1 --sort path --hidden --no-messages -n -e "$pattern" "$folder" | wc -l)
        theirs=$(best_of_five rg -j1 --sort path --hidden --no-messages -n -e "$pattern" "$folder")
        ratio=$(python3 -c "print(f'{$ours / max($theirs, 1):.2f}')")
        echo "$name: search ${ours} ms ($lines lines), rg -j1 --sort path ${theirs} ms ($rg_lines lines), ratio $ratio"
    else
        echo "$name: search ${ours} ms ($lines lines); ripgrep not installed"
    fi
done
