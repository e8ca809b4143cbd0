#!/usr/bin/env bash
# Measures the program's page bridge and start-up against a bare program (one QWebEngineView
# with a QWebChannel object whose slot returns a string), the two alternating, in one run:
# per call of invoke('desktop_os') the mean and p99 round trip and the CPU time of all threads and
# of the main thread; per start the time from exec to the main page's navigation start and to its
# load event. Prints medians and the medians of the paired ratios.
#
#   bash scripts/bench-bridge.sh [build folder, default build-test] [--rounds N] [--calls N]
#                                [--before PROGRAM]   (an earlier build, measured in the same rounds)
#
# The build folder must be built with the test settings (its web application address is the
# local server this script runs). Builds the two programs, then runs under a private display
# (scripts/with-display.sh) unless DISPLAY is set already.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build-test"
if (($#)) && [[ $1 != --* ]]; then build=$(cd "$1" && pwd); shift; fi
cmake --build "$build" --target quillomere-desktop qm_bare_channel >/dev/null
program="$build/quillomere-desktop"
bare="$build/tests/e2e/qm_bare_channel"
if [[ -n ${DISPLAY:-} ]]; then
  exec python3 "$here/scripts/bench_bridge.py" "$program" "$bare" "$@"
fi
exec bash "$here/scripts/with-display.sh" python3 "$here/scripts/bench_bridge.py" "$program" "$bare" "$@"
