#!/usr/bin/env bash
# Installs what is missing (as root; anyone else is told what to install),
# builds (plain, AddressSanitizer+UBSan, ThreadSanitizer) and runs the whole
# suite in private namespaces. Warnings fail the build here, not in ./run.sh.
# Its trees are build-plain, build-asan and build-tsan; build/ belongs to
# ./run.sh, so neither script reconfigures the other's tree.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
suite=(-DLARKSPUR_TESTS=ON -DLARKSPUR_BENCH=ON -DLARKSPUR_WERROR=ON)
scripts/build.sh build-plain "" "${suite[@]}"
scripts/build.sh build-asan address "${suite[@]}"
# The concurrency tests also run the stand-in backend and the log writer.
mapfile -t concurrency < <(find tests -name '*_concurrency_test.cpp' -exec basename {} .cpp \;)
scripts/build.sh build-tsan thread "${suite[@]}" "${concurrency[@]}" backend log_writer
exec scripts/netns-run.sh scripts/run-tests.sh
