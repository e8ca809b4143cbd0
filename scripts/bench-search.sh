#!/usr/bin/env bash
# Compares the coding tools' search walk, timed in-process by a Google Benchmark (process start
# not counted), with ripgrep run single-threaded in path order (`rg -j1 --sort path`) as a whole
# process, in one run on the same files: a generated tree of 20000 files with nested .gitignore
# files, and a copy of this repository's checkout; a plain-text pattern and a regular expression
# on each. Prints the medians of five repetitions, the ratio and the lines each side found.
#
#   bash scripts/bench-search.sh [build folder, default build-test]
#
# Needs the search_bench target built (`cmake --build build-test --target search_bench`) and
# Debian's ripgrep (package ripgrep); without ripgrep it prints our times only.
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

"$bench" "tree=$work/tree" "repo=$work/repo" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json --benchmark_out="$work/result.json" \
    --benchmark_out_format=json >/dev/null
python3 - "$work/result.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}
for name in sorted({n.split("/", 1)[1] for n in median}):
    ours, theirs = median.get("search/" + name), median.get("rg/" + name)
    line = f"{name}: search {ours['real_time']:.1f} ms ({ours['lines']:.0f} lines)"
    if theirs:
        line += (f", rg -j1 --sort path {theirs['real_time']:.1f} ms ({theirs['lines']:.0f} lines),"
                 f" ratio {ours['real_time'] / theirs['real_time']:.2f}")
    print(line)
PY
