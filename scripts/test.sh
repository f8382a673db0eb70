#!/usr/bin/env bash
# The whole test run, as CI does it:
#   1. install what is missing (scripts/install-deps.sh);
#   2. prepare real Podman and, beside it, the project's own Docker for the end-to-end
#      tests (scripts/setup-podman.sh, scripts/setup-docker.sh);
#   3. build with warnings as errors into build/ and run every test there:
#      the unit tests in parallel, then the end-to-end tests (label e2e) one at a time;
#   4. the same under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/,
#      where char is unsigned;
#   5. the libFuzzer targets (executables named *_fuzz) built with clang 19 in
#      build-fuzz/, each run for a while on its corpus tests/fuzz/corpus/<name>/.
# Goes on after a failure so that one run shows every problem; exits non-zero when
# any step or test failed. Ends with one line "tests: N passed, N failed, N skipped".
#
# Knobs (environment): KUVO_FUZZ_SECONDS (60), KUVO_JOBS (nproc),
# KUVO_SKIP_ASAN=1, KUVO_SKIP_FUZZ=1, KUVO_ASAN_E2E=0 (end-to-end tests only in build/).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root" || exit 1
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"

jobs=${KUVO_JOBS:-$(nproc)}
fuzz_seconds=${KUVO_FUZZ_SECONDS:-60}
logs=$root/build-logs
mkdir -p "$logs"

passed=0
failed=0
skipped=0
problems=()
timings=()
run_start=$SECONDS

problem() {
  problems+=("$1")
  failed=$((failed + 1))
  printf '!! FAILED: %s\n' "$1"
}

banner() { printf '\n==== %s\n' "$*"; }

# Runs a step, records its time; returns the step's status.
timed() {
  local name=$1 start=$SECONDS status
  shift
  "$@"
  status=$?
  timings+=("$(printf '%-28s %4ds' "$name" $((SECONDS - start)))")
  return $status
}

# Runs ctest with the given arguments, shows its output, and adds its counts.
run_ctest() {
  local what=$1 log total fail skip
  shift
  log=$(mktemp)
  ctest --output-on-failure --no-tests=ignore "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  total=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\2/p' "$log" | tail -n 1)
  fail=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  skip=$(grep -c '(Skipped)$' "$log")
  rm -f "$log"
  total=${total:-0}
  fail=${fail:-0}
  passed=$((passed + total - fail - skip))
  failed=$((failed + fail))
  skipped=$((skipped + skip))
  if [ "$status" -ne 0 ]; then
    problems+=("$what")
    [ "$fail" -gt 0 ] || failed=$((failed + 1))
    printf '!! FAILED: %s\n' "$what"
  fi
  return "$status"
}

# Configures and builds one tree; returns non-zero when either fails.
build_tree() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$logs/$(basename "$dir")-configure.log" 2>&1 || {
    cat "$logs/$(basename "$dir")-configure.log"
    return 1
  }
  cmake --build "$dir" -j "$jobs"
}

# Runs the tests of one built tree: everything but e2e in parallel, then e2e serially.
test_tree() {
  local dir=$1 with_e2e=$2
  run_ctest "unit tests in $dir" --test-dir "$dir" -LE e2e -j "$jobs"
  if [ "$with_e2e" = 1 ]; then
    run_ctest "end-to-end tests in $dir" --test-dir "$dir" -L e2e -j 1
  fi
}

# ---------------------------------------------------------------------------------
banner "installing dependencies"
timed "install-deps" bash "$here/install-deps.sh" || kuvo_die "scripts/install-deps.sh failed"

banner "preparing Podman for the end-to-end tests"
if timed "setup-podman" bash "$here/setup-podman.sh"; then
  export KUVO_E2E=1
else
  unset KUVO_E2E
  problem "scripts/setup-podman.sh (end-to-end tests will be skipped)"
fi

banner "preparing Docker for the end-to-end tests"
if [ "${KUVO_E2E:-0}" = 1 ] && timed "setup-docker" bash "$here/setup-docker.sh"; then
  export KUVO_E2E_DOCKER=1
else
  unset KUVO_E2E_DOCKER
  problem "scripts/setup-docker.sh (the end-to-end tests on Docker will be skipped)"
fi

# ---------------------------------------------------------------------------------
banner "build/ (Release, warnings as errors)"
if timed "build" build_tree build -DCMAKE_BUILD_TYPE=Release -DKUVO_WERROR=ON -DKUVO_BENCH=ON; then
  banner "tests in build/"
  timed "tests in build" test_tree build 1
else
  problem "build in build/"
fi

# ---------------------------------------------------------------------------------
if [ "${KUVO_SKIP_ASAN:-0}" != 1 ]; then
  banner "build-asan/ (AddressSanitizer + UndefinedBehaviorSanitizer)"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  # char is unsigned in this tree, as on Linux for Arm, and signed in build/, as here and
  # on macOS: a byte test that holds for only one of the two fails in one tree.
  if timed "build-asan" build_tree build-asan -DCMAKE_BUILD_TYPE=Debug \
      "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1 -funsigned-char" -DKUVO_SANITIZE=ON -DKUVO_WERROR=ON; then
    banner "tests in build-asan/"
    timed "tests in build-asan" test_tree build-asan "${KUVO_ASAN_E2E:-1}"
  else
    problem "build in build-asan/"
  fi
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

# ---------------------------------------------------------------------------------
# Runs one fuzz target for fuzz_seconds. New inputs go to a work folder in the build
# tree; the committed corpus is only read. A crash leaves its input in build-fuzz/artifacts/.
run_fuzz_target() {
  local exe=$1 name seeds="" work log
  name=$(basename "$exe")
  for candidate in "tests/fuzz/corpus/$name" "tests/fuzz/corpus/${name%_fuzz}"; do
    if [ -d "$candidate" ]; then seeds=$candidate; break; fi
  done
  work=build-fuzz/corpus-work/$name
  log=$logs/fuzz-$name.log
  mkdir -p "$work" build-fuzz/artifacts
  # shellcheck disable=SC2086 # seeds is empty or one folder
  "$exe" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/artifacts/$name-" -print_final_stats=1 \
    "$work" $seeds >"$log" 2>&1
}

if [ "${KUVO_SKIP_FUZZ:-0}" != 1 ]; then
  banner "build-fuzz/ (libFuzzer, clang 19)"
  if [ ! -f tests/fuzz/CMakeLists.txt ]; then
    echo "no tests/fuzz/CMakeLists.txt: no fuzz targets to build"
  elif ! command -v clang++-19 >/dev/null 2>&1; then
    problem "clang++-19 is missing for the fuzz build"
  elif ! CC=clang-19 CXX=clang++-19 cmake -S "$root" -B build-fuzz -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKUVO_FUZZ=ON -DKUVO_SANITIZE=ON \
        >"$logs/build-fuzz-configure.log" 2>&1; then
    cat "$logs/build-fuzz-configure.log"
    problem "configure of build-fuzz/"
  else
    mapfile -t fuzz_targets < <(ninja -C build-fuzz -t targets all 2>/dev/null |
      sed -n 's/^\([A-Za-z0-9_.+-]*_fuzz\): phony$/\1/p' | sort -u)
    if [ "${#fuzz_targets[@]}" -eq 0 ]; then
      echo "no fuzz targets (named *_fuzz) are defined"
    elif ! timed "build-fuzz" cmake --build build-fuzz -j "$jobs" --target "${fuzz_targets[@]}"; then
      problem "build in build-fuzz/"
    else
      mapfile -t fuzz_exes < <(find build-fuzz -type f -perm -u+x -name '*_fuzz' \
        -not -path '*/CMakeFiles/*' | sort)
      banner "fuzzing ${#fuzz_exes[@]} target(s) for ${fuzz_seconds} s each, side by side"
      fuzz_start=$SECONDS
      declare -A fuzz_pids=()
      for exe in "${fuzz_exes[@]}"; do
        run_fuzz_target "$exe" &
        fuzz_pids[$exe]=$!
      done
      for exe in "${fuzz_exes[@]}"; do
        name=$(basename "$exe")
        if wait "${fuzz_pids[$exe]}"; then
          passed=$((passed + 1))
          printf 'fuzz %-30s passed (%s)\n' "$name" \
            "$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$logs/fuzz-$name.log" | tr -s ' ')"
        else
          tail -n 60 "$logs/fuzz-$name.log"
          problem "fuzz target $name (input kept in build-fuzz/artifacts/, log in $logs/fuzz-$name.log)"
        fi
      done
      timings+=("$(printf '%-28s %4ds' "fuzzing" $((SECONDS - fuzz_start)))")
    fi
  fi
fi

# ---------------------------------------------------------------------------------
banner "summary"
printf '%s\n' "${timings[@]}"
printf '%-28s %4ds\n' "whole run" $((SECONDS - run_start))
if [ "${#problems[@]}" -gt 0 ]; then
  echo "failed:"
  printf '  %s\n' "${problems[@]}"
fi
echo "counted over every tree (a test run in build/ and build-asan/ counts twice; each fuzz target once):"
echo "tests: $passed passed, $failed failed, $skipped skipped"
[ "${#problems[@]}" -eq 0 ]
