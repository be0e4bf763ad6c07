#!/usr/bin/env bash
# Installs what is missing, builds (plain, AddressSanitizer+UBSan,
# ThreadSanitizer) and runs the whole suite in a private network namespace.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
scripts/build.sh build ""
scripts/build.sh build-asan address
mapfile -t concurrency < <(find tests -name '*_concurrency_test.cpp' -exec basename {} .cpp \;)
if [ ${#concurrency[@]} -gt 0 ]; then
  # The concurrency tests also run the stand-in backend.
  scripts/build.sh build-tsan thread "${concurrency[@]}" backend
fi
exec unshare --net -- scripts/run-tests.sh
