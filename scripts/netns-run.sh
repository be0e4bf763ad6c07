#!/usr/bin/env bash
# Runs one test in a network namespace of its own with loopback up, so tests
# that use the fixed ports can run side by side and reach nothing outside.
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
