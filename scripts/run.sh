#!/usr/bin/env bash
# Installs what the build needs, builds, and starts the desktop application
# (its Control Deck on port 8742). Where no display can be opened ($DISPLAY
# and $WAYLAND_DISPLAY unset, or naming no server) it says so and starts the headless Control Deck
# host instead (port 8741, data in $XDG_DATA_HOME). Arguments go to the
# program started; the host's options (README), for example --loopback, are
# the headless host's.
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
# Whether a display answers: a Wayland socket that is there, or an X display
# that xset can open (a DISPLAY left set after its server went counts as
# none, as the application itself judges).
display_answers() {
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    case "$WAYLAND_DISPLAY" in
      /*) [ -S "$WAYLAND_DISPLAY" ] && return 0 ;;
      *) [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && return 0 ;;
    esac
  fi
  [ -n "${DISPLAY:-}" ] && xset -display "$DISPLAY" q >/dev/null 2>&1
}
if ! display_answers; then
  echo "run.sh: no display answers (DISPLAY and WAYLAND_DISPLAY unset, or naming no server); starting the headless Control Deck host on port 8741"
  exec build/default/app/control-deck "$@"
fi
exec build/default/app/veltrane "$@"
