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
