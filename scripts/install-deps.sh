#!/usr/bin/env bash
# Installs everything needed to build and test Kuvo on Debian or Ubuntu.
# Safe to run again: when every package is installed already, apt is not asked.
# KUVO_DEPS_NO_FUZZ=1 leaves out the clang toolchain that only the fuzz build uses.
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

kuvo_apt_ensure "${packages[@]}"
