#!/usr/bin/env bash
# Installs what is missing (Qt included), builds the menu-bar program `kuvo-tray` into
# build/ and starts it with the given arguments, e.g.: bash scripts/run-tray.sh --window
# It needs a desktop with a tray (notification area). Build messages go to standard error.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

KUVO_DEPS_NO_FUZZ=1 KUVO_DEPS_NO_BROWSER=1 KUVO_DEPS_NO_DESKTOP=1 bash "$here/install-deps.sh" >&2
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$root/build" --target kuvo-tray-program >&2
exec "$root/build/tray/kuvo-tray" "$@"
