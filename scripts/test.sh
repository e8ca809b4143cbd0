#!/usr/bin/env bash
# Installs what is missing, builds with the test build settings and runs every test
# (unit and end-to-end) under a private X display and D-Bus session.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/test-settings.sh
bash scripts/build.sh build-test "${QM_TEST_SETTINGS[@]}"
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
export QT_QPA_PLATFORM=xcb
bash scripts/with-display.sh ctest --test-dir build-test --output-on-failure --parallel "$(nproc)" "$@"
