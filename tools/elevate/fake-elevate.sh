#!/bin/sh
# Stands in for pkexec in tests (VELTRANE_ELEVATE): appends its arguments,
# one per line, to $FAKE_ELEVATE_LOG when set; with $FAKE_ELEVATE_STATUS set,
# prints $FAKE_ELEVATE_TEXT and exits with that status (a dismissed prompt
# is 126 with "Request dismissed"); otherwise runs its arguments as given.
if [ -n "$FAKE_ELEVATE_LOG" ]; then
    for argument in "$@"; do printf '%s\n' "$argument"; done >> "$FAKE_ELEVATE_LOG"
fi
if [ -n "$FAKE_ELEVATE_STATUS" ]; then
    printf '%s\n' "$FAKE_ELEVATE_TEXT" >&2
    exit "$FAKE_ELEVATE_STATUS"
fi
# Not root: a user namespace where we are root, so that chown root:root works.
if [ "$(id -u)" != 0 ] && unshare -r true 2>/dev/null; then
    exec unshare -r "$@"
fi
exec "$@"
