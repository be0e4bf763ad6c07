#!/usr/bin/env bash
# Installs what the build ("run"), the build and the suite ("test") or the
# fuzz targets ("fuzz") need, and only what is missing, so a warm run starts in
# seconds. As root it installs them; anyone else gets the one command to run
# and a failure.
set -euo pipefail
mode=${1:-run}
case $mode in
  run | test | fuzz) ;;
  *) echo "usage: scripts/deps.sh [run|test|fuzz]" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)

# The launcher and the stand-in backend (cpp-httplib) build with these alone.
packages=(
  build-essential cmake ninja-build pkg-config
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libbrotli-dev libcpp-httplib-dev
  lsof zstd tar procps xvfb xauth
)
if [ "$mode" = test ]; then
  # imagemagick: "import" takes the window screenshots of the end-to-end tests.
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev
    openbox wmctrl x11-utils xdotool imagemagick iproute2 util-linux chromium nodejs npm)
fi
if [ "$mode" = fuzz ]; then
  # libFuzzer and clang's sanitizer runtimes come with libclang-rt-dev.
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A node/npm that came with the machine rather than Debian serves as well.
if [ "$mode" = test ] && command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Into the project's folder, so any user who can write the clone can do this;
# npm's download cache and logs live only as long as the install, not in ~/.npm.
if [ "$mode" = test ] && [ -f "$here/tests/ui/package.json" ] && [ ! -d "$here/tests/ui/node_modules/playwright-core" ]; then
  cache=$(mktemp -d "${TMPDIR:-/tmp}/larkspur-npm-XXXXXX")
  trap 'rm -rf "$cache"' EXIT
  (cd "$here/tests/ui" && npm install --no-audit --no-fund --no-update-notifier --loglevel=error --cache "$cache")
fi
