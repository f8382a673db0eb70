#!/usr/bin/env bash
# Installs everything needed to build and test Kuvo on Debian or Ubuntu.
# Safe to run again: when every package is installed already, apt is not asked.
# KUVO_DEPS_NO_FUZZ=1 leaves out the clang toolchain that only the fuzz build uses.
# KUVO_DEPS_NO_BROWSER=1 leaves out Chromium, node and the npm packages that only the
# dashboard page's browser tests use.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"

command -v dpkg-query >/dev/null 2>&1 \
  || kuvo_die "this script needs a Debian or Ubuntu system (dpkg and apt-get)"

packages=(
  # compiler and build
  build-essential g++ cmake ninja-build
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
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

kuvo_apt_ensure "${packages[@]}"

if [ "${KUVO_DEPS_NO_BROWSER:-0}" != 1 ]; then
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
