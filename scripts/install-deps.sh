#!/usr/bin/env bash
# Installs everything needed to build and test Kuvo on Debian or Ubuntu.
# Safe to run again: when every package is installed already, apt is not asked.
# KUVO_DEPS_NO_FUZZ=1 leaves out the clang toolchain that only the fuzz build uses.
# KUVO_DEPS_NO_BROWSER=1 leaves out Chromium, node and the npm packages that only the
# dashboard page's browser tests use.
# KUVO_DEPS_NO_TRAY=1 leaves out Qt, which only the menu-bar program kuvo-tray needs.
# KUVO_DEPS_NO_DESKTOP=1 leaves out the X server, tray host and X tools that only the
# menu-bar program's end-to-end tests use.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"

command -v dpkg-query >/dev/null 2>&1 \
  || kuvo_die "this script needs a Debian or Ubuntu system (dpkg and apt-get)"

packages=(
  # compiler and build
  build-essential g++ cmake ninja-build
  # tests and benchmarks (strace kills programs at chosen system calls)
  libgtest-dev libgmock-dev libbenchmark-dev strace
  # programs the code runs
  curl tar ca-certificates
)
# The fuzz build: clang 14 cannot compile libstdc++ 12's <expected>, clang 19 can.
# llvm-19 brings llvm-symbolizer for readable sanitizer reports.
fuzz_packages=(clang-19 libclang-rt-19-dev llvm-19)

if [ "${KUVO_DEPS_NO_FUZZ:-0}" != 1 ]; then
  packages+=("${fuzz_packages[@]}")
fi
# The dashboard page's tests: Debian's Chromium, driven from node by playwright-core.
browser_packages=(chromium nodejs)
if [ "${KUVO_DEPS_NO_BROWSER:-0}" != 1 ]; then
  packages+=("${browser_packages[@]}")
fi

# The menu-bar program: Qt 6's widgets and web engine.
tray_packages=(qt6-base-dev qt6-webengine-dev qt6-webchannel-dev)
if [ "${KUVO_DEPS_NO_TRAY:-0}" != 1 ]; then
  packages+=("${tray_packages[@]}")
fi
# Its end-to-end tests: a virtual X server, an XEmbed tray host, clicks and keys,
# xwininfo, screenshots, and libxcb for the tests' small X tool.
desktop_packages=(xvfb trayer xdotool x11-apps x11-utils imagemagick libxcb1-dev)
if [ "${KUVO_DEPS_NO_DESKTOP:-0}" != 1 ]; then
  packages+=("${desktop_packages[@]}")
fi

kuvo_apt_ensure "${packages[@]}"

# The npm packages serve the page's browser tests and the tray's end-to-end tests.
if [ "${KUVO_DEPS_NO_BROWSER:-0}" != 1 ] || [ "${KUVO_DEPS_NO_DESKTOP:-0}" != 1 ]; then
  command -v node >/dev/null 2>&1 || kuvo_apt_ensure nodejs
  # Debian packs npm on its own; a nodejs package from elsewhere may bring it along.
  command -v npm >/dev/null 2>&1 || kuvo_apt_ensure npm
  # The packages pinned in the lock file, installed again only when it changed.
  page_tests=$here/../tests/tray/page
  if [ ! -d "$page_tests/node_modules" ] || [ "$page_tests/package-lock.json" -nt "$page_tests/node_modules" ]; then
    kuvo_log "installing the browser tests' npm packages (npm ci in tests/tray/page)"
    log=$(mktemp)
    if ! (cd "$page_tests" && npm ci --no-audit --no-fund --loglevel=error) >"$log" 2>&1; then
      tail -n 40 "$log" >&2
      rm -f "$log"
      kuvo_die "npm ci failed in tests/tray/page: the dashboard page's browser tests cannot run"
    fi
    rm -f "$log"
    touch "$page_tests/node_modules"
  fi
fi
