#!/usr/bin/env bash
# Runs one test in namespaces of its own: a network with loopback up, so the
# fixed ports never collide and nothing outside is reachable; processes, so
# that whatever the test leaves running ends with it (the shell is the first
# process and reaps orphans while it waits); and a private /tmp, so virtual
# displays and temporary files of cases running side by side never meet.
exec unshare --net --pid --fork --mount-proc -- \
  sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && ip link set lo up && "$@"' netns-run "$@"
