#!/usr/bin/env bash
# Runs inside the private network namespace that test.sh made: the fixed
# ports (7860-7863, 11434) are ours alone and nothing outside is reachable.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
ip link set lo up

# A virtual display for the window tests.
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null' EXIT
export DISPLAY=$display
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

status=0
jobs=$(nproc)
echo "== unit, window and end-to-end tests (AddressSanitizer + UBSan)"
ctest --test-dir "$here/build-asan" -LE browser --output-on-failure -j "$jobs" || status=1
if ls "$here"/build-tsan/tests/*_concurrency_test >/dev/null 2>&1; then
  echo "== concurrency tests (ThreadSanitizer)"
  ctest --test-dir "$here/build-tsan" -L concurrency --output-on-failure -j "$jobs" || status=1
fi
if ctest --test-dir "$here/build" -L browser -N | grep -q 'Total Tests: [1-9]'; then
  echo "== loading page in Chromium"
  ctest --test-dir "$here/build" -L browser --output-on-failure || status=1
fi
exit $status
