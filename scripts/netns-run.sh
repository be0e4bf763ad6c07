#!/usr/bin/env bash
# Runs one command in namespaces of its own: a network with loopback up, so
# the fixed ports never collide and nothing outside is reachable; and
# processes, so that whatever the command leaves running ends with it (the
# shell is the first process and reaps orphans while it waits for the command).
# Root makes them directly. Anyone else first gets a user namespace in which
# they are root (Debian 12 allows unprivileged ones); inside it, further
# namespaces need nothing more, so the test cases nest theirs as root does.
# LARKSPUR_PRIVATE_NETNS=1 tells the test programs they are inside; they
# refuse to run without it.
user=()
[ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
exec unshare "${user[@]}" --net --pid --fork --mount-proc -- sh -c 'ip link set lo up && LARKSPUR_PRIVATE_NETNS=1 "$@"' netns-run "$@"
