#!/usr/bin/env bash
# Runs one test in namespaces of its own: a network with loopback up, so the
# fixed ports never collide and nothing outside is reachable; and processes,
# so that whatever the test leaves running ends with it (the shell is the
# first process and reaps orphans while it waits for the test).
exec unshare --net --pid --fork --mount-proc -- sh -c 'ip link set lo up && "$@"' netns-run "$@"
