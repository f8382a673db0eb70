#!/usr/bin/env bash
# Installs what is missing, builds `kuvo` into build/ and runs it with the given
# arguments, e.g.: bash scripts/run.sh list
# Build messages go to standard error, so kuvo's own output stays clean.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

KUVO_DEPS_NO_FUZZ=1 KUVO_DEPS_NO_BROWSER=1 KUVO_DEPS_NO_TRAY=1 KUVO_DEPS_NO_DESKTOP=1 bash "$here/install-deps.sh" >&2
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$root/build" --target kuvo >&2
exec "$root/build/cli/kuvo" "$@"
