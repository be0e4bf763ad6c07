#!/usr/bin/env bash
# Runs inside the private namespaces that test.sh made (scripts/netns-run.sh).
# Each gtest case also gets namespaces of its own (scripts/netns-run.sh again),
# and each window or end-to-end case its own virtual display. A suite that
# finds no test fails the run.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

status=0
jobs=$(nproc)
# A bound on each test, so that nothing can hold the run.
limit=600
suite() { "$here/scripts/ctest.sh" --test-dir "$1" --timeout $limit "${@:2}" || status=1; }
echo "== unit, window and end-to-end tests (AddressSanitizer + UBSan)"
suite "$here/build-asan" -LE browser -j "$jobs"
echo "== concurrency tests (ThreadSanitizer)"
suite "$here/build-tsan" -L concurrency -j "$jobs"
echo "== loading page in Chromium"
suite "$here/build-plain" -L browser
exit $status
