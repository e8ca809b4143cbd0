#!/usr/bin/env bash
# The frame benchmark on real pixels: a private 2560x1440 display showing bench_page.html in
# Chromium, the benchmark pinned to one core. Usage: run_frame_bench.sh <build folder> [benchmark
# options...]; the core is QM_BENCH_CPU (default 2). With QM_BENCH_BASELINE set to another build of
# the benchmark (an older tree's), the two run by turns on the same page, QM_BENCH_ROUNDS times
# each (default 3), so that a shared machine's noise falls on both alike.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1; shift
bench=$build/tests/screen/screen_frame_bench
[[ -x $bench ]] || { echo "no $bench; build the target screen_frame_bench" >&2; exit 1; }

work=$(mktemp -d)
displayfd=$work/displayfd
Xvfb -displayfd 3 -screen 0 2560x1440x24 -nolisten tcp 3>"$displayfd" >/dev/null 2>&1 &
xvfb=$!
browser=
cleanup() {
  [[ -n $browser ]] && kill "$browser" 2>/dev/null && wait "$browser" 2>/dev/null
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 200); do [[ -s $displayfd ]] && break; sleep 0.05; done
export DISPLAY=:$(tr -dc 0-9 < "$displayfd")

sandbox=()
[[ $(id -u) == 0 ]] && sandbox=(--no-sandbox)
chromium "${sandbox[@]}" --user-data-dir="$work/profile" --no-first-run --disable-gpu --kiosk \
  --window-position=0,0 --window-size=2560,1440 "file://$here/bench_page.html" >/dev/null 2>&1 &
browser=$!
# The page is drawn once its window is mapped; give the first paint a moment after that.
for _ in $(seq 300); do xdotool search --onlyvisible --class chromium >/dev/null 2>&1 && break; sleep 0.1; done
sleep 3

if [[ -z ${QM_BENCH_BASELINE:-} ]]; then
  taskset -c "${QM_BENCH_CPU:-2}" "$bench" "$@"
  exit
fi
for round in $(seq "${QM_BENCH_ROUNDS:-3}"); do
  for which in baseline ours; do
    binary=$bench
    [[ $which == baseline ]] && binary=$QM_BENCH_BASELINE
    echo "== round $round: $which ($binary)"
    taskset -c "${QM_BENCH_CPU:-2}" "$binary" "$@"
  done
done
