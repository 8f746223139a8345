#!/usr/bin/env bash
# Runs one test program with folders of its own, as a login session has: a temporary
# folder (TMPDIR and ORVO_TEST_TMP) that must be empty again when the test ends, and a
# runtime folder (XDG_RUNTIME_DIR) that goes with the test as a session's goes at logout.
# A test that leaves anything in its temporary folder fails, naming what it left.
set -u
root="${ORVO_TEST_TMP:-${TMPDIR:-/tmp}}"
mkdir -p "$root" || exit 1
# A short name: sockets live below it, and their paths are limited to 108 bytes.
own="$(mktemp -d "$root/XXXXXX")" || exit 1
mkdir -m 700 "$own/tmp" "$own/run" || exit 1

TMPDIR="$own/tmp" ORVO_TEST_TMP="$own/tmp" XDG_RUNTIME_DIR="$own/run" "$@"
status=$?

# Processes the test started carry its TMPDIR. One still running a while after the test ended
# (a test that crashed leaves its servers behind) is stopped here: it would hold the test's
# output open, and the test runner would wait for it for ever.
mine() {
    grep -lzxF "TMPDIR=$own/tmp" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | grep -vx "$$"
}
running="$(mine)"
for _ in $(seq 50); do
    [ -z "$running" ] && break
    sleep 0.1
    running="$(mine)"
done
if [ -n "$running" ]; then
    echo "The test left these processes running (stopped now):" >&2
    for pid in $running; do echo "  $pid $(tr '\0' ' ' < /proc/$pid/cmdline 2>/dev/null)" >&2; done
    kill -KILL $running 2>/dev/null
    [ "$status" -eq 0 ] && status=1
fi

left="$(cd "$own/tmp" && find . -mindepth 1 -maxdepth 2 | sort)"
# A test may have taken the write right away from a folder to see a save fail.
chmod -R u+rwx "$own" 2>/dev/null
rm -rf "$own"
if [ -n "$left" ]; then
    echo "The test left this behind in its temporary folder:" >&2
    printf '%s\n' "$left" >&2
    [ "$status" -eq 0 ] && status=1
fi
exit "$status"
