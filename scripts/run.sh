#!/usr/bin/env bash
# Installs what the build needs, builds, and starts the desktop application
# (its Control Deck on port 8742). Whether a display can be opened is the
# application's own judgement, asked with veltrane --display-check and these
# arguments (it asks Qt); where Qt's platform does not start it says why and
# starts the headless Control Deck host instead (data in $XDG_DATA_HOME).
# Arguments go to the program started; the host's options (README), for
# example --loopback, are the headless host's.
set -euo pipefail
cd "$(dirname "$0")/.."
# Asking for help or the version builds and starts nothing.
for argument in "$@"; do
  case "$argument" in
    -h | --help | --version)
      if [ "$argument" != --version ]; then
        echo "Usage: ./scripts/run.sh [OPTION]...  (installs what the build needs, builds, and starts the desktop application, or without a display the headless host with these options; the desktop application takes Qt's own options, see build/default/app/veltrane --help)"
      fi
      if [ -x build/default/app/control-deck ]; then exec build/default/app/control-deck "$argument"; fi
      echo "The host is not built yet; its options are listed by build/default/app/control-deck --help once it is."
      exit 0
      ;;
  esac
done
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
# The application says whether Qt's platform starts (0) or why not (3), so
# the two can never judge a display differently. A stop during the check
# ends it by that signal, and this script with it.
check=0
why=$(build/default/app/veltrane --display-check "$@" 2>&1 >/dev/null) || check=$?
case "$check" in
  0) exec build/default/app/veltrane "$@" ;;
  3)
    # The port is the host's to choose (--port, or the one its settings
    # keep); its "listening on" line names it.
    echo "run.sh: ${why#veltrane: }; starting the headless Control Deck host instead"
    exec build/default/app/control-deck "$@"
    ;;
  *)
    # 128 and above: the check was stopped by a signal; it said nothing.
    if [ "$check" -lt 128 ]; then
      echo "run.sh: build/default/app/veltrane --display-check failed with status $check${why:+: $why}" >&2
    fi
    exit "$check"
    ;;
esac
