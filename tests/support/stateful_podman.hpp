#pragma once
// A fake Podman that keeps its containers, volumes and networks as the real one does, in
// files of a folder, for tests that race `kuvo` programs against each other: each change
// is made under one lock, as Podman locks its store, and takes a moment, so that other
// programs come in between. It answers as Podman 4 does where the Kuvo reads the answer:
//
// - "run" makes a running container with the labels, named volumes and networks of its
//   arguments; a name that is taken fails ("the container name ... is already in use"),
//   and so does a network that is not there;
// - "start" and "stop" set a container's state, failing for one that is gone;
// - "rm -f -v" removes a container, failing for one that is gone;
// - "volume export" copies a volume's content (the text of its file) for a while without
//   the lock, and notes a violation when a container that mounts the volume ran at any
//   look during the copy; "volume import" puts a copy's content into a volume;
//   "volume create" fails for a volume that is there; "volume inspect" names the fake's
//   folder as the volume's mount point; "volume rm -f" takes the containers that mount
//   the volume with it;
// - "network inspect", "network create" (failing for a name that is taken), "network ls"
//   (each network's name stands for its id too), "network rm", "network connect" and
//   "network disconnect"; "container inspect" of a container's networks, and
//   "ps --filter network=" of the containers on a network;
// - "ps" lists the containers; "image exists" succeeds; "info" fails (no REST socket),
//   so the run fetches no image.
//
// Its folder goes with it. Put its PATH value in place for the programs under test.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace kuvo::test {

struct PodmanPauses {
  // How long "run", "start" and "stop" take, in seconds as sleep(1) reads them.
  std::string change = "0.1";
  // How long "volume export" takes.
  std::string copy = "0.6";
};

class StatefulPodman {
 public:
  explicit StatefulPodman(const PodmanPauses& pauses = {});

  // PATH for the programs under test: the fake first, then the system's folders.
  const std::string& path_value() const { return path_; }

  // The state of a container ("running", "exited"), or "gone".
  std::string state_of(const std::string& name) const;
  bool has_volume(const std::string& name) const;
  // The content of a volume that is there, which a test may set.
  std::string volume_content(const std::string& name) const;
  void set_volume_content(const std::string& name, const std::string& content);
  bool has_network(const std::string& name) const;
  // Every container there is.
  std::vector<std::string> containers() const;
  // The log of every call, for last_to_take_effect (race_rounds.hpp).
  std::filesystem::path call_log() const { return folder_ / "calls"; }
  // The lines of the violations noted (a container that ran during a copy of its volume).
  std::string violations() const;

  // Everything the fake keeps, as it is now, and back: to set each round of a race up as
  // the first one began. restore() forgets the violations too.
  std::map<std::string, std::string> snapshot() const;
  void restore(const std::map<std::string, std::string>& taken);
  // Sets the state of a container that is there.
  void set_state(const std::string& name, const std::string& state);

 private:
  TempDir folder_;
  std::string path_;
};

}  // namespace kuvo::test
