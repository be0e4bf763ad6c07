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
#
# The command also gets a folder of its own for HOME, the XDG folders and
# TMPDIR: what it and the libraries it loads write (the web engine's caches,
# the window manager's, the browser's profile) never lands in the user's home
# or stays in /tmp. The folder goes when the command ends, whatever its outcome.
set -u
own=$(mktemp -d "${TMPDIR:-/tmp}/larkspur-netns-XXXXXX") || exit 1
# Everything inside has ended once unshare returns; a test may have left a
# folder without write permission, which rm alone could not empty.
trap 'chmod -R u+rwX "$own" 2>/dev/null; rm -rf "$own"' EXIT
# Trapped, a signal ends this script only once unshare has returned, so the
# folder is never removed while the command runs (untrapped, bash would run
# the EXIT trap at once).
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$own/home" "$own/runtime" "$own/tmp"
user=()
[ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
HOME=$own/home XDG_CACHE_HOME=$own/home/.cache XDG_DATA_HOME=$own/home/.local/share \
  XDG_CONFIG_HOME=$own/home/.config XDG_RUNTIME_DIR=$own/runtime TMPDIR=$own/tmp \
  unshare "${user[@]}" --net --pid --fork --mount-proc -- sh -c 'ip link set lo up && LARKSPUR_PRIVATE_NETNS=1 "$@"' netns-run "$@"
