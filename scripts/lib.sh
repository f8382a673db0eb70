# shellcheck shell=bash
# Shared helpers for the project's shell scripts. Source it; do not run it.

kuvo_log() { printf '== %s\n' "$*" >&2; }
kuvo_die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Runs a command as root: directly when we are root, through sudo otherwise.
kuvo_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    kuvo_die "this step needs root and sudo is not installed: $*"
  fi
}

# Runs the calling script again as root through sudo, with its arguments, unless it runs
# as root already. At the top of a script: kuvo_become_root "$@"
kuvo_become_root() {
  [ "$(id -u)" -ne 0 ] || return 0
  command -v sudo >/dev/null 2>&1 || kuvo_die "run this script as root (sudo is not installed)"
  exec sudo -E bash "${BASH_SOURCE[1]}" "$@"
}

# Prints those of the named Debian packages that are not installed, one per line.
kuvo_missing_packages() {
  local pkg state
  for pkg in "$@"; do
    state=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$state" = "installed" ] || printf '%s\n' "$pkg"
  done
}

# Installs the named Debian packages that are missing; does nothing (and asks
# no registry) when all of them are there already.
kuvo_apt_ensure() {
  local missing
  missing=$(kuvo_missing_packages "$@")
  [ -n "$missing" ] || return 0
  kuvo_log "installing: ${missing//$'\n'/ }"
  # Said here, before apt's output is sent to a log file that the user would not see.
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
    kuvo_die "installing these packages needs root: run this as root, or install sudo first"
  fi
  local log
  log=$(mktemp)
  # apt's notes (debconf, invoke-rc.d) are noise here; show them only on failure.
  # A subshell, so that a step that exits still leads to the log being shown.
  # shellcheck disable=SC2086
  if ! ( kuvo_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
         kuvo_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
           --no-install-recommends -o Dpkg::Use-Pty=0 $missing ) >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    rm -f "$log"
    kuvo_die "apt-get failed to install: ${missing//$'\n'/ }"
  fi
  rm -f "$log"
  missing=$(kuvo_missing_packages "$@")
  [ -z "$missing" ] || kuvo_die "still not installed after apt-get: ${missing//$'\n'/ }"
}

# --- Servers that the set-up scripts start and keep -----------------------------------

# True when the pid in the file is alive and its command line holds the given word.
kuvo_pid_alive() {
  local pidfile=$1 word=$2 pid
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$word"
}

# Ends the process named in a pid file that a set-up script started before (and only that
# one: its command line still holds the word).
kuvo_stop_server() {
  local pidfile=$1 word=$2 pid
  if kuvo_pid_alive "$pidfile" "$word"; then
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

# Starts a server that outlives this script in a session of its own, its output appended
# to the log, with none of this script's open files beyond the three streams: a lock taken
# around this script (flock, as the tests take one) would otherwise stay held by the
# server for as long as it runs, and every later run that waits for the lock would wait
# forever. $! is the server's process id.
kuvo_start_server() {
  local log=$1
  shift
  (
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
    done
    exec setsid "$@" </dev/null >>"$log" 2>&1
  ) &
}

# Waits until the command succeeds, up to about the given number of seconds.
kuvo_wait_until() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
