#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: packages already present are skipped, and apt is not asked at all
# when nothing is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  qt6-websockets-dev libqt6webenginecore6-bin libqt6opengl6-dev libgl-dev
  nlohmann-json3-dev libsodium-dev libre2-dev libgit2-dev libcurl4-openssl-dev
  libbrotli-dev libpng-dev libturbojpeg0-dev libx11-dev libxext-dev libxtst-dev libxrandr-dev
  libx11-xcb-dev libxcb-shm0-dev
  libicu-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb openbox trayer xdotool dbus dbus-x11 chromium openssl minisign ca-certificates
  xauth x11-utils nodejs iproute2 clang-format ccache ripgrep
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
