#!/usr/bin/env bash
# The test suite under the sanitizers, each in a build folder of its own made with the test
# build's settings (scripts/test-settings.sh):
#   build-asan/  AddressSanitizer with its leak checker, and UndefinedBehaviorSanitizer: the unit
#                and end-to-end tests, under a private display (scripts/with-display.sh)
#   build-tsan/  ThreadSanitizer: the unit tests, which need no display
# A finding fails the test that made it, and so the run. Too slow for CI (not part of .ci/run):
# run it before a change that touches threads or memory is merged.
#
# Usage: test-sanitizers.sh [asan|tsan] [ctest arguments...]   (both by default)
# QM_BUILD_JOBS sets the build's parallel jobs and QM_TEST_JOBS the tests' (default: half the
# cores each; the builds run under nice).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

which=all
if [[ ${1:-} == asan || ${1:-} == tsan ]]; then
  which=$1
  shift
fi
half=$(( ($(nproc) + 1) / 2 ))
export QM_BUILD_JOBS=${QM_BUILD_JOBS:-$half}
test_jobs=${QM_TEST_JOBS:-$half}

bash scripts/install-deps.sh
source scripts/test-settings.sh
# The checks of the sources' form and includes do not change under a sanitizer.
skip='^(format_check|layers_include_check)$'

run_asan() {
  nice bash scripts/build.sh build-asan "${QM_TEST_SETTINGS[@]}" -DQM_SANITIZE=address
  # The leak checker's suppressions name only leaks of QtWebEngine and fontconfig themselves.
  # QtWebEngine frees some objects with a size other than the one it allocated when it quits.
  export ASAN_OPTIONS=detect_leaks=1:new_delete_type_mismatch=0:print_suppressions=0
  export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
  QT_QPA_PLATFORM=xcb bash scripts/with-display.sh \
    ctest --test-dir build-asan --output-on-failure --parallel "$test_jobs" -E "$skip" "$@"
}

run_tsan() {
  nice bash scripts/build.sh build-tsan "${QM_TEST_SETTINGS[@]}" -DQM_SANITIZE=thread
  # Without a display: the tests that need one are end-to-end tests and are not run here. The
  # suppressions leave unchecked only what Qt itself touches through the C library.
  TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$root/tests/sanitizers/tsan.supp" \
    env -u DISPLAY -u WAYLAND_DISPLAY \
    ctest --test-dir build-tsan --output-on-failure --parallel "$test_jobs" -L unit -E "$skip" "$@"
}

status=0
if [[ $which != tsan ]]; then
  run_asan "$@" || status=1
fi
if [[ $which != asan ]]; then
  run_tsan "$@" || status=1
fi
if ((status)); then
  echo "test-sanitizers: a sanitizer build or its tests failed" >&2
fi
exit $status
