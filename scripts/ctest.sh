#!/usr/bin/env bash
# scripts/ctest.sh [CTEST ARGUMENTS...]: ctest as the suite runs it, where a
# selection (-R, -L, ...) that matches no test fails instead of passing, and a
# failing case shows its output. Each case still runs in its own namespaces.
exec ctest --no-tests=error --output-on-failure "$@"
