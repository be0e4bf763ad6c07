#!/usr/bin/env bash
# Installs what is missing (as root; anyone else is told what to install),
# builds the launcher and the stand-in backend (no test libraries needed),
# and starts the launcher.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh run
scripts/build.sh build "" -DLARKSPUR_TESTS=OFF -DLARKSPUR_BENCH=OFF larkspur backend
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the launcher on a virtual one (Xvfb)."
  exec xvfb-run -a build/larkspur
fi
exec build/larkspur
