/*
 * Helpers for the end-to-end tests: they ask the system for a loopback port, write recipe files
 * into a data folder, format a padded list line, and remove containers, volumes and networks
 * through the runtime command runner, ignoring each result.
 */
#include "podman_helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kuvo/runtime.hpp"
#include "test_support.hpp"

namespace kuvo::test {

// Binding to port 0 lets the system pick an unused port, and getsockname reads it back. The socket
// is closed before returning, so the port is free but not held.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

void write_recipe(const std::filesystem::path& data_folder, const std::string& id, const std::string& text) {
  write_file(data_folder / "recipes" / (id + ".yaml"), text);
}

// The id is padded to 12 characters and the state to 14, and longer values are not cut. Example:
// id "web" and state "running" give "web", 9 spaces, " running", 7 spaces, then " " and the
// address.
std::string list_line(const std::string& id, const std::string& state, const std::string& address) {
  std::string line = id;
  if (line.size() < 12) line.append(12 - line.size(), ' ');
  line += " " + state;
  if (state.size() < 14) line.append(14 - state.size(), ' ');
  return line + " " + address + "\n";
}

void remove_from_runtime(const kuvo::ProgramRunner& runner, const std::string& program,
                         const std::vector<std::string>& containers, const std::vector<std::string>& volumes,
                         const std::vector<std::string>& networks) {
  // Containers are removed before the volumes and networks they might use.
  for (const std::string& name : containers) {
    (void)kuvo::run_runtime_command(runner, program, kuvo::runtime_args::remove_container(name));
  }
  for (const std::string& volume : volumes) {
    (void)kuvo::run_runtime_command(runner, program, kuvo::runtime_args::volume_remove(volume));
  }
  for (const std::string& network : networks) {
    // Docker's "network rm" has no "-f" (the containers on it are gone by now anyway).
    std::vector<std::string> args = {"network", "rm", "-f", network};
    // Erasing index 2 drops "-f", leaving "network rm NAME".
    if (program == "docker") args.erase(args.begin() + 2);
    (void)kuvo::run_runtime_command(runner, program, args);
  }
}

void remove_from_podman(const kuvo::ProgramRunner& runner, const std::vector<std::string>& containers,
                        const std::vector<std::string>& volumes, const std::vector<std::string>& networks) {
  remove_from_runtime(runner, "podman", containers, volumes, networks);
}

}  // namespace kuvo::test
