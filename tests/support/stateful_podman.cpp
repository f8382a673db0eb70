/*
 * Writes a shell script that acts as podman over a folder of state files, and lets a test read and
 * rewrite that folder. script_text builds a header with the state path, the pauses, a call log and
 * shell helpers, then appends commands_text, which picks a branch by the first argument. Changes
 * take a flock on state/.lock. Containers are rewritten through a .new file that is renamed into
 * place, so a reader sees either the old or the new file. The C++ methods read and write the same
 * files directly, without taking that lock.
 */
#include "stateful_podman.hpp"

namespace kuvo::test {

namespace fs = std::filesystem;

namespace {

// The script's answer to each command.
std::string commands_text() {
  return R"sh(case "$1" in
  ps) lock
      if [ "$3" = --filter ]; then
        for f in "$state"/c.*; do
          [ -f "$f" ] || continue
          case " $(sed -n 4p "$f") " in *" ${4#network=} "*) echo "${f##*/c.}" ;; esac
        done
        exit 0
      fi
      for f in "$state"/c.*; do
        [ -f "$f" ] || continue
        printf '%s\t%s\t%s\n' "${f##*/c.}" "$(sed -n 1p "$f")" "$(sed -n 2p "$f")"
      done ;;
  run) name= labels= volumes= networks=
       shift
       while [ $# -gt 0 ]; do
         case "$1" in
           --name) name=$2; shift ;;
           --label) labels=${labels:+$labels,}$2; shift ;;
           -v) case "$2" in /*|.*) ;; *) volumes="$volumes ${2%%:*}" ;; esac; shift ;;
           --network) networks="$networks ${2%%:*}"; shift ;;
           -p|-e|--restart|--network-alias|--env-file|--user|--entrypoint) shift ;;
         esac
         shift
       done
       sleep "$change"
       lock
       if [ -e "$state/c.$name" ]; then
         echo "Error: creating container storage: the container name \"$name\" is already in use by 0123abcd. You have to remove that container to be able to reuse that name: that name is already in use" >&2
         exit 125
       fi
       for n in $networks; do
         [ -e "$state/n.$n" ] || { echo "Error: unable to find network with name or ID $n: network not found" >&2; exit 125; }
       done
       for v in $volumes; do [ -e "$state/v.$v" ] || : > "$state/v.$v"; done
       put "$name" running "$labels" "${volumes# }" "${networks# }" ;;
  start|stop) sleep "$change"
       lock
       [ -f "$state/c.$2" ] || gone "$2"
       if [ "$1" = start ]; then word=running; else word=exited; fi
       put "$2" "$word" "$(field "$2" 2)" "$(field "$2" 3)" "$(field "$2" 4)" ;;
  rm) for name; do :; done
      lock
      [ -f "$state/c.$name" ] || gone "$name"
      rm -f "$state/c.$name" ;;
  volume)
    case "$2" in
      exists) [ -e "$state/v.$3" ] ;;
      create) lock
              [ -e "$state/v.$3" ] && { echo "Error: volume with name $3 already exists: volume already exists" >&2; exit 125; }
              : > "$state/v.$3" ;;
      import) lock; [ -e "$state/v.$3" ] && cat "$4" > "$state/v.$3" ;;
      inspect) [ -e "$state/v.$5" ] && echo "$state" ;;
      rm) for v; do :; done
          lock
          for f in "$state"/c.*; do
            [ -f "$f" ] || continue
            case " $(sed -n 3p "$f") " in *" $v "*) rm -f "$f" ;; esac
          done
          rm -f "$state/v.$v" ;;
      export) [ -e "$state/v.$3" ] || { echo "Error: no volume with name \"$3\" found: no such volume" >&2; exit 125; }
          look "$3"; sleep "$copy"; look "$3"
          cat "$state/v.$3" > "$5" ;;
    esac ;;
  network)
    for last; do :; done
    case "$2" in
      inspect) [ -e "$state/n.$3" ] || { echo "Error: network $3: unable to find network with name or ID $3: network not found" >&2; exit 125; }
               echo "[]" ;;
      create) lock
              [ -e "$state/n.$last" ] && { echo "Error: network name $last already used: network already exists" >&2; exit 125; }
              : > "$state/n.$last"; echo "$last" ;;
      ls) for f in "$state"/n.*; do [ -f "$f" ] && printf '%s\t%s\n' "${f##*/n.}" "${f##*/n.}"; done; exit 0 ;;
      rm) lock; rm -f "$state/n.$3" ;;
      connect|disconnect)
        lock
        [ -f "$state/c.$last" ] || gone "$last"
        eval "net=\${$(($# - 1))}"
        nets=
        for n in $(field "$last" 4); do [ "$n" = "$net" ] || nets="$nets $n"; done
        [ "$2" = connect ] && nets="$nets $net"
        put "$last" "$(field "$last" 1)" "$(field "$last" 2)" "$(field "$last" 3)" "${nets# }" ;;
    esac ;;
  container) [ -f "$state/c.$5" ] || gone "$5"
             for n in $(field "$5" 4); do echo "$n"; done ;;
  image) [ "$2" = exists ] ;;
  info) echo "Error: no REST socket here" >&2; exit 125 ;;
  rmi|logs) ;;
  *) echo "Error: unknown command $1" >&2; exit 125 ;;
esac
)sh";
}

// The script keeps one file per container "c.<name>" (state, labels, volumes, networks on
// four lines), "v.<name>" per volume and "n.<name>" per network.
std::string script_text(const fs::path& state, const PodmanPauses& pauses) {
  // The state path is placed in single quotes, and the pauses go in unquoted for sleep. Each call
  // appends its start time, its parent's pid and its arguments to calls beside the state folder,
  // which last_call_in reads. lock holds descriptor 9 on .lock until the script exits. put renames
  // c.<name>.new into place.
  return R"sh(#!/bin/sh
PATH=/usr/bin:/bin
state=')sh" + state.string() + R"sh('
change=)sh" + pauses.change + R"sh(
copy=)sh" + pauses.copy + R"sh(
mkdir -p "$state"
# Each call, with the time it began and the process that made it (the Kuvo).
printf '%s %s %s\n' "$(date +%s.%N)" "$PPID" "$*" >> "$state/../calls"
lock() { exec 9>"$state/.lock"; flock 9; }
field() { sed -n "$2p" "$state/c.$1"; }
put() { printf '%s\n%s\n%s\n%s\n' "$2" "$3" "$4" "$5" > "$state/c.$1.new" && mv "$state/c.$1.new" "$state/c.$1"; }
gone() { echo "Error: no container with name or ID \"$1\" found: no such container" >&2; exit 125; }
# Notes every running container that mounts the volume being copied; it looks without
# the lock, while a container may go.
look() {
  for f in "$state"/c.*; do
    [ "$(sed -n 1p "$f" 2>/dev/null)" = running ] || continue
    case " $(sed -n 3p "$f" 2>/dev/null) " in *" $1 "*) echo "${f##*/c.} ran during the copy of $1" >> "$state/violations" ;; esac
  done
}
)sh" + commands_text();
}

}  // namespace

StatefulPodman::StatefulPodman(const PodmanPauses& pauses)
    : path_(folder_.path().string() + ":/usr/bin:/bin") {
  write_script(folder_ / "podman", script_text(folder_ / "state", pauses));
  fs::create_directories(folder_ / "state");
}

std::string StatefulPodman::state_of(const std::string& name) const {
  const fs::path file = folder_ / "state" / ("c." + name);
  // No file means the container was removed or never made, and that is reported as gone.
  if (!fs::exists(file)) return "gone";
  const std::string text = read_file(file);
  // The first line is the state, for example running or exited.
  return text.substr(0, text.find('\n'));
}

bool StatefulPodman::has_volume(const std::string& name) const { return fs::exists(folder_ / "state" / ("v." + name)); }

std::string StatefulPodman::volume_content(const std::string& name) const {
  // A volume's content is just its file's text, which export and import copy whole.
  return read_file(folder_ / "state" / ("v." + name));
}

void StatefulPodman::set_volume_content(const std::string& name, const std::string& content) {
  write_file(folder_ / "state" / ("v." + name), content);
}

bool StatefulPodman::has_network(const std::string& name) const {
  return fs::exists(folder_ / "state" / ("n." + name));
}

std::vector<std::string> StatefulPodman::containers() const {
  std::vector<std::string> found;
  for (const std::string& name : names_in(folder_ / "state")) {
    // Names ending in .new are files that put is still writing. They are skipped so that a
    // container being rewritten is not listed twice.
    if (name.starts_with("c.") && !name.ends_with(".new")) found.push_back(name.substr(2));
  }
  return found;
}

std::string StatefulPodman::violations() const {
  const fs::path file = folder_ / "state" / "violations";
  // No violations file means none were noted, which reads as an empty string.
  return fs::exists(file) ? read_file(file) : std::string();
}

std::map<std::string, std::string> StatefulPodman::snapshot() const {
  std::map<std::string, std::string> taken;
  for (const std::string& name : names_in(folder_ / "state")) {
    // Only container, volume and network files are taken. calls lies outside the state folder, and
    // .lock and violations carry none of the prefixes.
    if (name.starts_with("c.") || name.starts_with("v.") || name.starts_with("n.")) {
      taken[name] = read_file(folder_ / "state" / name);
    }
  }
  return taken;
}

void StatefulPodman::restore(const std::map<std::string, std::string>& taken) {
  for (const std::string& name : names_in(folder_ / "state")) {
    // Everything but .lock is removed, including violations and any stray .new files.
    if (name != ".lock") fs::remove(folder_ / "state" / name);
  }
  for (const auto& [name, text] : taken) write_file(folder_ / "state" / name, text);
}

void StatefulPodman::set_state(const std::string& name, const std::string& state) {
  const fs::path file = folder_ / "state" / ("c." + name);
  const std::string text = read_file(file);
  // Replaces only the first line and keeps the rest from its newline on: running\nL\nV\nN set to
  // exited becomes exited\nL\nV\nN. The container's file must exist and hold a newline.
  write_file(file, state + text.substr(text.find('\n')));
}

}  // namespace kuvo::test
