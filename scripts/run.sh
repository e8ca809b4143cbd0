#!/usr/bin/env bash
# Installs what is missing, builds the program with the default build settings and starts it.
# Extra arguments go to the program (for example --menubar).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DQM_BUILD_TESTS=OFF
# Qt WebEngine's sandbox cannot run as root.
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec ./build/quillomere-desktop "$@"
