#!/usr/bin/env bash
# Runs one test in network and process namespaces of its own: loopback up, so
# tests that use the fixed ports can run side by side and reach nothing
# outside; and whatever the test leaves running ends with it (the shell is the
# namespace's first process and reaps orphans while it waits for the test).
exec unshare --net --pid --fork --mount-proc -- sh -c 'ip link set lo up && "$@"' netns-run "$@"
