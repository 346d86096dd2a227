#!/usr/bin/env bash
# Installs what the build needs, builds, and starts the Control Deck host
# (the host adapter set, port 8741, data in $XDG_DATA_HOME). Arguments are
# passed to it, for example: ./scripts/run.sh --fake-adapters --loopback
set -euo pipefail
cd "$(dirname "$0")/.."
# Asking for help or the version builds and starts nothing.
for argument in "$@"; do
  case "$argument" in
    -h | --help | --version)
      if [ "$argument" != --version ]; then
        echo "Usage: ./scripts/run.sh [OPTION]...  (installs what the build needs, builds, starts the host)"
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
exec build/default/app/control-deck "$@"
