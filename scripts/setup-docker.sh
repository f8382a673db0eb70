#!/usr/bin/env bash
# Prepares a real Docker Engine on this machine for the end-to-end tests, beside the
# real Podman of scripts/setup-podman.sh (run that first: the test image comes from its
# registry):
#   - Debian's docker.io, containerd and tini, installed without starting any service;
#   - containerd and dockerd started as this project's own daemons, with their data under
#     $KUVO_TEST_STATE/docker and their sockets under /run/kuvo-docker, on a bridge of
#     their own, without touching the firewall (Docker's own rules would cut Podman's
#     container networks on the same machine);
#   - the test image pulled from the local registry, also under Podman's local name;
#   - a folder of links to the system's programs without `podman`, so that a test that
#     puts it first on PATH (with DOCKER_HOST) makes the Kuvo choose Docker.
# Every step checks first whether it is done, so a second run is quick. Needs root
# (through sudo otherwise). Talks only to 127.0.0.1.
#
# The names below are the ones the tests use: keep tests/support/docker_env.hpp in step.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$here/lib.sh"

kuvo_become_root "$@"

state=${KUVO_TEST_STATE:-/var/lib/kuvo-test}/docker
run_dir=/run/kuvo-docker
containerd_socket=$run_dir/containerd.sock
docker_socket=$run_dir/docker.sock
bridge=kuvo-docker0
bridge_address=172.29.255.1/24
# Away from Podman's 10.88.0.0/16 and the 10.89.0.0/16 its new networks take.
address_pool=172.30.0.0/16
test_image=127.0.0.1:5000/kuvo-test:1
local_image=localhost/kuvo-test:1
path_folder=$state/path

mkdir -p "$state" "$run_dir"

# --- 1. Packages -----------------------------------------------------------------
# Installing docker.io would start Docker's own service, with its firewall rules, where
# the system lets package scripts start services: a policy that says no, for the install.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ -n "$(kuvo_missing_packages docker.io containerd tini)" ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Written by scripts/setup-docker.sh for the length of one install.\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  own_policy=1
fi
status=0
kuvo_apt_ensure docker.io containerd tini || status=$?
[ "$own_policy" = 0 ] || rm -f "$policy"
[ "$status" = 0 ] || exit "$status"

# --- 2. containerd ------------------------------------------------------------------
containerd_conf=$state/containerd.toml
containerd_pid=$run_dir/containerd.pid
containerd_log=$state/containerd.log
mkdir -p "$state/containerd-root"
cat >"$containerd_conf.new" <<EOF
# Written by scripts/setup-docker.sh: Docker's containerd for Kuvo's end-to-end tests.
version = 2
root = "$state/containerd-root"
state = "$run_dir/containerd"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$containerd_socket"
EOF
containerd_changed=0
if ! cmp -s "$containerd_conf.new" "$containerd_conf"; then
  mv "$containerd_conf.new" "$containerd_conf"
  containerd_changed=1
else
  rm -f "$containerd_conf.new"
fi

containerd_answers() { [ -S "$containerd_socket" ] && ctr --address "$containerd_socket" version >/dev/null 2>&1; }

if [ "$containerd_changed" = 1 ] || ! kuvo_pid_alive "$containerd_pid" "$containerd_conf" || ! containerd_answers; then
  kuvo_stop_server "$run_dir/dockerd.pid" "$docker_socket"
  kuvo_stop_server "$containerd_pid" "$containerd_conf"
  rm -f "$containerd_socket"
  kuvo_log "starting containerd on $containerd_socket (log: $containerd_log)"
  kuvo_start_server "$containerd_log" containerd --config "$containerd_conf"
  echo $! >"$containerd_pid"
  kuvo_wait_until 15 containerd_answers \
    || { tail -n 20 "$containerd_log" >&2; kuvo_die "containerd did not answer on $containerd_socket"; }
fi

# --- 3. dockerd ---------------------------------------------------------------------
if ! ip link show "$bridge" >/dev/null 2>&1; then
  ip link add "$bridge" type bridge
fi
ip addr show dev "$bridge" | grep -qF "inet $bridge_address" || ip addr add "$bridge_address" dev "$bridge"
ip link set "$bridge" up

dockerd_pid=$run_dir/dockerd.pid
dockerd_log=$state/dockerd.log
dockerd_args=(--containerd "$containerd_socket" --data-root "$state/data" --exec-root "$run_dir/exec"
  --pidfile "$dockerd_pid" -H "unix://$docker_socket" -G docker
  --iptables=false --ip-masq=false --storage-driver=vfs
  --bridge "$bridge" --default-address-pool "base=$address_pool,size=24")
args_file=$state/dockerd.args
docker_answers() {
  [ -S "$docker_socket" ] &&
    curl -fsS -o /dev/null --max-time 3 --unix-socket "$docker_socket" http://d/_ping 2>/dev/null
}
if ! printf '%s\n' "${dockerd_args[@]}" | cmp -s - "$args_file" || ! kuvo_pid_alive "$dockerd_pid" "$docker_socket" ||
    ! docker_answers; then
  kuvo_stop_server "$dockerd_pid" "$docker_socket"
  rm -f "$docker_socket"
  kuvo_log "starting dockerd on $docker_socket (log: $dockerd_log)"
  # dockerd writes its own pid file, and refuses to start over one that names a live process.
  kuvo_start_server "$dockerd_log" dockerd "${dockerd_args[@]}"
  printf '%s\n' "${dockerd_args[@]}" >"$args_file"
  kuvo_wait_until 30 docker_answers \
    || { tail -n 20 "$dockerd_log" >&2; kuvo_die "dockerd did not answer on $docker_socket"; }
fi

# --- 4. The test image ----------------------------------------------------------------
export DOCKER_HOST=unix://$docker_socket
if ! /usr/bin/docker image inspect "$test_image" >/dev/null 2>&1; then
  kuvo_log "pulling $test_image into Docker"
  /usr/bin/docker pull --quiet "$test_image" >/dev/null
fi
# Also under the name the tests use for the image kept by Podman.
if [ "$(/usr/bin/docker image inspect --format '{{.Id}}' "$local_image" 2>/dev/null)" != \
     "$(/usr/bin/docker image inspect --format '{{.Id}}' "$test_image")" ]; then
  /usr/bin/docker tag "$test_image" "$local_image"
fi

# --- 5. A PATH without podman -------------------------------------------------------------
# Links to every program of the system's folders but podman, and Debian's docker (not one
# that another install put in /usr/local/bin): first on PATH, with DOCKER_HOST, it makes the
# Kuvo choose Docker as a computer without Podman would. Made anew each time, as packages
# come and go, and put in place whole.
# The folder is reached through a link that is replaced in one rename, so a test that
# starts meanwhile finds the old folder or the new one.
new_path=$(mktemp -d "$state/path-XXXXXX")
for folder in /usr/sbin /usr/bin /sbin /bin; do
  for program in "$folder"/*; do
    name=${program##*/}
    [ "$name" = podman ] && continue
    [ -x "$program" ] && [ ! -d "$program" ] || continue
    [ -e "$new_path/$name" ] || [ -L "$new_path/$name" ] || ln -s "$program" "$new_path/$name"
  done
done
chmod 0755 "$new_path"
[ -L "$path_folder" ] || rm -rf "$path_folder"
ln -s "${new_path##*/}" "$path_folder.link"
mv -T "$path_folder.link" "$path_folder"
for old in "$state"/path-*; do
  [ "$old" = "$new_path" ] || rm -rf "$old"
done

kuvo_log "docker ready: socket $docker_socket, image $test_image, PATH folder $path_folder"
