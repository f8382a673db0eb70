#!/usr/bin/env bash
# Prepares a real Podman on this machine for the end-to-end tests:
#   - Podman and its helpers, a local image registry and busybox (Debian packages);
#   - the Podman settings that `podman run` needs on these machines;
#   - a registry on 127.0.0.1:5000 only, marked insecure (plain HTTP);
#   - Podman's REST service on /run/podman/podman.sock;
#   - a system log on /dev/log where the machine has none;
#   - a small test image, pushed to the registry under two names.
# Every step checks first whether it is done, so a second run is quick. Needs root
# (through sudo otherwise); starts its servers in the background with their logs
# under $KUVO_TEST_STATE (default /var/lib/kuvo-test). Talks only to 127.0.0.1.
#
# The names below are the ones the tests use: keep tests/support/podman_env.hpp in step.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"

kuvo_become_root "$@"

registry_addr=127.0.0.1:5000
test_repo=kuvo-test
fallback_repo=kuvo-test-fallback
missing_repo=kuvo-missing
image_tag=1
local_image=localhost/$test_repo:$image_tag
socket_path=/run/podman/podman.sock
state=${KUVO_TEST_STATE:-/var/lib/kuvo-test}

conf_dropin=/etc/containers/containers.conf.d/90-kuvo-test.conf
registries_dropin=/etc/containers/registries.conf.d/90-kuvo-test.conf

mkdir -p "$state"

# Writes stdin to a file when its content differs; returns 0 when it wrote.
write_if_changed() {
  local file=$1 tmp
  tmp=$(mktemp)
  cat >"$tmp"
  if [ -f "$file" ] && cmp -s "$tmp" "$file"; then
    rm -f "$tmp"
    return 1
  fi
  mkdir -p "$(dirname "$file")"
  install -m 0644 "$tmp" "$file"
  rm -f "$tmp"
  return 0
}

# --- 1. Packages ---------------------------------------------------------------
kuvo_apt_ensure podman crun runc conmon netavark aardvark-dns iptables slirp4netns \
  fuse-overlayfs uidmap catatonit busybox-static docker-registry curl ca-certificates

# --- 2. Podman settings --------------------------------------------------------
# Without default ulimits every run fails here ("setrlimit RLIMIT_NOFILE: Operation
# not permitted"): use the machine's hard limits. crun refuses this kernel's hybrid
# cgroup layout; runc works. There is no systemd, hence cgroupfs and the file logger.
nofile=$(ulimit -Hn)
[ "$nofile" = unlimited ] && nofile=1048576
nproc=$(ulimit -Hu)
if [ "$nproc" = unlimited ] || [ "$nproc" -gt 32768 ]; then nproc=32768; fi
conf_changed=0
if write_if_changed "$conf_dropin" <<EOF
# Written by scripts/setup-podman.sh for Kuvo's end-to-end tests.
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"

[network]
network_backend = "netavark"
EOF
then
  conf_changed=1
  kuvo_log "wrote $conf_dropin"
fi

if write_if_changed "$registries_dropin" <<EOF
# Written by scripts/setup-podman.sh: the test registry speaks plain HTTP.
[[registry]]
location = "$registry_addr"
insecure = true
EOF
then
  conf_changed=1
  kuvo_log "wrote $registries_dropin"
fi

# --- 3. Local registry on 127.0.0.1:5000 ----------------------------------------
registry_dir=$state/registry
registry_conf=$registry_dir/config.yml
registry_pid=$registry_dir/registry.pid
registry_log=$registry_dir/registry.log
mkdir -p "$registry_dir/storage"

registry_answers() {
  curl -fsS -o /dev/null --max-time 2 "http://$registry_addr/v2/" 2>/dev/null
}

registry_conf_changed=0
if write_if_changed "$registry_conf" <<EOF
# Kuvo's test registry: loopback only, no authentication, files under $registry_dir.
version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $registry_dir/storage
  delete:
    enabled: true
http:
  addr: $registry_addr
EOF
then
  registry_conf_changed=1
fi

if [ "$registry_conf_changed" = 1 ]; then
  kuvo_stop_server "$registry_pid" "$registry_conf"
fi
if kuvo_pid_alive "$registry_pid" "$registry_conf" && registry_answers; then
  :
else
  kuvo_stop_server "$registry_pid" "$registry_conf"
  if curl -s -o /dev/null --max-time 2 "http://$registry_addr/v2/"; then
    # Something else holds the port, perhaps the Debian package's own service.
    if [ -x /etc/init.d/docker-registry ]; then
      /etc/init.d/docker-registry stop >/dev/null 2>&1 || true
    fi
    kuvo_wait_until 5 sh -c "! curl -s -o /dev/null --max-time 1 http://$registry_addr/v2/" \
      || kuvo_die "another program answers on $registry_addr; stop it and run this again"
  fi
  kuvo_log "starting the registry on $registry_addr (log: $registry_log)"
  kuvo_start_server "$registry_log" docker-registry serve "$registry_conf"
  echo $! >"$registry_pid"
  kuvo_wait_until 15 registry_answers \
    || { tail -n 20 "$registry_log" >&2; kuvo_die "the registry did not answer on $registry_addr"; }
fi

# --- 4. Podman's REST service ---------------------------------------------------
service_pid=$state/podman-service.pid
service_log=$state/podman-service.log

socket_answers() {
  [ -S "$socket_path" ] &&
    curl -fsS -o /dev/null --max-time 3 --unix-socket "$socket_path" http://d/_ping 2>/dev/null
}

# A service we started before the settings changed still runs with the old ones.
if [ "$conf_changed" = 1 ]; then
  kuvo_stop_server "$service_pid" "$socket_path"
fi
if ! socket_answers; then
  kuvo_stop_server "$service_pid" "$socket_path"
  rm -f "$socket_path"
  mkdir -p "$(dirname "$socket_path")"
  kuvo_log "starting podman system service on $socket_path (log: $service_log)"
  kuvo_start_server "$service_log" podman system service --time=0 "unix://$socket_path"
  echo $! >"$service_pid"
  kuvo_wait_until 15 socket_answers \
    || { tail -n 20 "$service_log" >&2; kuvo_die "podman's REST service did not answer on $socket_path"; }
fi

# --- 5. A system log -----------------------------------------------------------------
# aardvark-dns, which Podman starts for the first container on a network with names (every
# app of the Kuvo has one), logs to the system log. On a machine without one, as a
# container like this one is, it says "failed to connect to syslog: Initialization" on the
# error output of that `podman run`, which the Kuvo shows on the terminal. A syslogd of our
# own gives it the /dev/log that every desktop system has. A socket we left behind with a
# syslogd that is gone is made anew; one of the system's own is left alone.
syslog_pid=$state/syslogd.pid
syslog_log=$state/syslog.log
if ! kuvo_pid_alive "$syslog_pid" syslogd; then
  if [ -f "$syslog_pid" ]; then rm -f /dev/log "$syslog_pid"; fi
  if [ ! -S /dev/log ]; then
    kuvo_log "starting a system log on /dev/log (log: $syslog_log)"
    kuvo_start_server /dev/null busybox syslogd -n -O "$syslog_log"
    echo $! >"$syslog_pid"
    kuvo_wait_until 5 test -S /dev/log || kuvo_die "no system log came up on /dev/log"
  fi
fi

# --- 6. The test image ------------------------------------------------------------
# busybox-static gives a whole userland in one file. The entry point runs the command
# as its child and ends at once on TERM, so `podman stop` is quick whatever the
# command (busybox httpd as PID 1 ignores TERM and stop would wait 10 s).
read -r -d '' entrypoint <<'EOF' || true
#!/bin/sh
# PID 1 of Kuvo's test image: runs its arguments as a child and ends at once on
# TERM or INT, taking the child with it.
trap 'kill "$child" 2>/dev/null; exit 0' TERM INT
"$@" &
child=$!
wait "$child"
EOF
index_html='<!doctype html>
<html><head><title>Kuvo test app</title></head><body><p>Kuvo test app</p></body></html>'
health_body='ok'
image_changes=(
  'ENTRYPOINT ["/bin/kuvo-test-entry"]'
  'CMD ["httpd", "-f", "-p", "8080", "-h", "/www"]'
  'ENV PATH=/bin'
  'EXPOSE 8080'
  'WORKDIR /'
)
busybox_version=$(dpkg-query -W -f='${Version}' busybox-static)
image_def=$(printf '%s\n' "$busybox_version" "$entrypoint" "$index_html" "$health_body" \
  "${image_changes[@]}" | sha256sum | cut -c1-16)

local_image_current() {
  [ "$(podman image inspect --format '{{index .Labels "kuvo.test.definition"}}' \
        "$local_image" 2>/dev/null)" = "$image_def" ]
}

if ! local_image_current; then
  kuvo_log "building $local_image"
  rootfs=$(mktemp -d)
  trap 'rm -rf "$rootfs"' EXIT
  mkdir -p "$rootfs"/{bin,etc,www,tmp,root,proc,sys,dev}
  chmod 1777 "$rootfs/tmp"
  cp /bin/busybox "$rootfs/bin/busybox"
  for applet in $(/bin/busybox --list); do
    # A link named busybox would replace the binary with a loop.
    [ "$applet" = busybox ] && continue
    ln -sf busybox "$rootfs/bin/$applet"
  done
  printf '%s\n' "$entrypoint" >"$rootfs/bin/kuvo-test-entry"
  chmod 0755 "$rootfs/bin/kuvo-test-entry"
  printf '%s\n' "$index_html" >"$rootfs/www/index.html"
  printf '%s\n' "$health_body" >"$rootfs/www/health"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' >"$rootfs/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$rootfs/etc/group"
  change_args=()
  for change in "${image_changes[@]}"; do change_args+=(--change "$change"); done
  change_args+=(--change "LABEL kuvo.test.definition=$image_def")
  podman rmi -f "$local_image" >/dev/null 2>&1 || true
  tar -C "$rootfs" --numeric-owner --owner=0 --group=0 -c . \
    | podman import --quiet "${change_args[@]}" - "$local_image" >/dev/null
  rm -rf "$rootfs"
  trap - EXIT
  local_image_current || kuvo_die "the test image $local_image was not built"
fi

# The registry holds the current image under a name when the configuration blob of
# that name's manifest carries the definition label.
registry_has_current() {
  local repo=$1 manifest config_digest
  manifest=$(curl -fsS --max-time 5 \
    -H 'Accept: application/vnd.oci.image.manifest.v1+json' \
    -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
    "http://$registry_addr/v2/$repo/manifests/$image_tag" 2>/dev/null) || return 1
  config_digest=$(printf '%s' "$manifest" | tr -d ' \n' \
    | grep -o '"config":{[^}]*}' | grep -o 'sha256:[0-9a-f]*' | head -n 1)
  [ -n "$config_digest" ] || return 1
  curl -fsS --max-time 5 "http://$registry_addr/v2/$repo/blobs/$config_digest" 2>/dev/null \
    | grep -qF "\"kuvo.test.definition\":\"$image_def\""
}

for repo in "$test_repo" "$fallback_repo"; do
  if ! registry_has_current "$repo"; then
    kuvo_log "pushing $registry_addr/$repo:$image_tag"
    podman push --quiet "$local_image" "$registry_addr/$repo:$image_tag" >/dev/null
    registry_has_current "$repo" || kuvo_die "the registry does not hold $registry_addr/$repo:$image_tag"
  fi
done

# --- 7. An image name that must not exist ------------------------------------------
if [ -d "$registry_dir/storage/docker/registry/v2/repositories/$missing_repo" ]; then
  kuvo_log "removing $registry_addr/$missing_repo from the registry"
  rm -rf "$registry_dir/storage/docker/registry/v2/repositories/$missing_repo"
fi
stale=$(podman images --format '{{.Repository}}:{{.Tag}}' | grep -F "/$missing_repo:" || true)
if [ -n "$stale" ]; then
  # shellcheck disable=SC2086
  podman rmi -f $stale >/dev/null
fi

kuvo_log "podman ready: registry $registry_addr, socket $socket_path, image $registry_addr/$test_repo:$image_tag"
