#!/bin/sh
# Runs a command in a pid namespace of its own in which memory files may not
# be run (vm.memfd_noexec=2: each namespace may raise it for itself).
exec unshare --pid --fork --mount-proc sh -c 'echo 2 > /proc/sys/vm/memfd_noexec && "$@"; exit $?' sh "$@"
