#!/usr/bin/env bash
# Installs what is missing (as root; anyone else is told what to install),
# builds the launcher and the stand-in backend (no test libraries needed),
# and starts the launcher. build/ is this script's tree alone: ./test.sh
# builds elsewhere, so nothing it turns on (tests, -Werror) lands here.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh run
# Every option is given, so a tree configured otherwise before is set back.
scripts/build.sh build "" -DLARKSPUR_TESTS=OFF -DLARKSPUR_BENCH=OFF -DLARKSPUR_WERROR=OFF larkspur backend
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the launcher on a virtual one (Xvfb)."
  exec xvfb-run -a build/larkspur
fi
exec build/larkspur
