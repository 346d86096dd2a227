#!/usr/bin/env bash
# Installs what the build needs, builds, and starts the desktop application
# (its Control Deck on port 8742). Whether a display can be opened is the
# application's own judgement, asked with veltrane --display-check and these
# arguments; where none can ($DISPLAY and $WAYLAND_DISPLAY unset, or naming no
# server, and no Qt platform chosen that needs none: QT_QPA_PLATFORM=xcb or
# wayland still needs one) it says so and starts the headless Control Deck host
# instead (port 8741, data in $XDG_DATA_HOME). Arguments go to the program
# started; the host's options (README), for example --loopback, are the
# headless host's.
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
# The application says whether it would find a display (0) or exit 3 for
# want of one, so the two can never judge a display differently.
check=0
build/default/app/veltrane --display-check "$@" || check=$?
case "$check" in
  0) exec build/default/app/veltrane "$@" ;;
  3)
    echo "run.sh: no display answers (DISPLAY and WAYLAND_DISPLAY unset, or naming no server); starting the headless Control Deck host on port 8741"
    exec build/default/app/control-deck "$@"
    ;;
  *)
    echo "run.sh: build/default/app/veltrane --display-check failed with status $check" >&2
    exit "$check"
    ;;
esac
