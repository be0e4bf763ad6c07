#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh run
scripts/build.sh build "" larkspur backend
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the launcher on a virtual one (Xvfb)."
  exec xvfb-run -a build/larkspur
fi
exec build/larkspur
