#!/usr/bin/env bash
# Runs inside the private network namespace that test.sh made. Each gtest
# case also gets namespaces of its own (scripts/netns-run.sh), and each window
# or end-to-end case its own virtual display.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
ip link set lo up

status=0
jobs=$(nproc)
# A bound on each test, so that nothing can hold the run.
limit=600
echo "== unit, window and end-to-end tests (AddressSanitizer + UBSan)"
ctest --test-dir "$here/build-asan" -LE browser --output-on-failure --timeout $limit -j "$jobs" || status=1
if ls "$here"/build-tsan/tests/*_concurrency_test >/dev/null 2>&1; then
  echo "== concurrency tests (ThreadSanitizer)"
  ctest --test-dir "$here/build-tsan" -L concurrency --output-on-failure --timeout $limit -j "$jobs" || status=1
fi
if ctest --test-dir "$here/build" -L browser -N | grep -q 'Total Tests: [1-9]'; then
  echo "== loading page in Chromium"
  ctest --test-dir "$here/build" -L browser --output-on-failure --timeout $limit || status=1
fi
exit $status
