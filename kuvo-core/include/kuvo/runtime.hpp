#pragma once
// The container runtime: which of Podman and Docker is used, the list of containers it
// holds, the argument lists of every call made into it, and Podman's machine on the
// systems where Podman needs one.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kuvo/runner.hpp"

namespace kuvo {

struct Host;

// ---------------------------------------------------------------------------------------
// Argument lists of the runtime's command line (everything after the program word), and
// the time-outs of the timed calls that do not go through run_runtime_command.
namespace runtime_args {

// Name, state and labels of every container, one line each, separated by tabs.
inline constexpr std::string_view listing_format = "{{.Names}}\t{{.State}}\t{{.Labels}}";
inline constexpr std::uint64_t listing_seconds = 15;
// A listing of 200,000 containers is about 33 MB; a runtime that prints more than this is
// broken and is stopped, so that it cannot fill the memory.
inline constexpr std::uint64_t listing_bytes = std::uint64_t{40} << 20;
inline constexpr std::uint64_t version_seconds = 15;
inline constexpr std::uint64_t machine_list_seconds = 15;
inline constexpr std::uint64_t machine_inspect_seconds = 20;

std::vector<std::string> list_containers();  // ps -a --format <listing_format>
std::vector<std::string> version();          // --version
std::vector<std::string> start(std::string_view container);
std::vector<std::string> stop(std::string_view container);
// rm -f -v: the container goes even when it runs; its named volumes stay.
std::vector<std::string> remove_container(std::string_view container);
std::vector<std::string> network_create(std::string_view network);
// Podman's "network create --opt isolate=true": no container of this network reaches
// one of another network made so, by name or by address.
std::vector<std::string> network_create_isolated(std::string_view network);
std::vector<std::string> network_remove(std::string_view network);  // a name or an id
// Every network, one line each: its full id, a tab, its name.
std::vector<std::string> network_list();
// network connect [--alias ALIAS] NETWORK CONTAINER
std::vector<std::string> network_connect(std::string_view network, std::string_view container,
                                         const std::optional<std::string>& alias);
std::vector<std::string> network_disconnect(std::string_view network, std::string_view container);
// The names of the containers on a network (a name or an id), in any state, one a line.
std::vector<std::string> containers_on_network(std::string_view network);
// The names of the networks a container is on, one a line.
std::vector<std::string> container_networks(std::string_view container);
// Podman's questions whether an image or a volume is there (exit 0 when it is).
std::vector<std::string> image_exists(std::string_view image);
std::vector<std::string> remove_image(std::string_view image);  // rmi
std::vector<std::string> volume_exists(std::string_view volume);
// Docker has no "image exists" or "volume exists" (it prints its usage and exits 1 for
// both, so everything would count as absent): it is asked with "image inspect" and
// "volume inspect", which exit 0 only when the image or the volume is there.
std::vector<std::string> image_inspect(std::string_view image);
std::vector<std::string> volume_inspect(std::string_view volume);
// The question for the runtime of the program word: Docker's inspect, Podman's exists.
std::vector<std::string> image_presence(std::string_view program, std::string_view image);
std::vector<std::string> volume_presence(std::string_view program, std::string_view volume);
// docker pull IMAGE: Docker fetches an image with its own progress on the terminal.
std::vector<std::string> docker_pull(std::string_view image);
std::vector<std::string> volume_create(std::string_view volume);
std::vector<std::string> volume_remove(std::string_view volume);  // volume rm -f
// Podman only: volume export VOLUME -o FILE; volume import VOLUME FILE. A file that
// begins with "-" is passed as "./" and the file, never as an option.
std::vector<std::string> volume_export(std::string_view volume, std::string_view file);
std::vector<std::string> volume_import(std::string_view volume, std::string_view file);
// Podman only: where the volume's files lie (volume inspect --format {{.Mountpoint}}).
std::vector<std::string> volume_mount_point(std::string_view volume);
std::vector<std::string> logs(std::string_view container);  // logs --tail 200
std::vector<std::string> ollama_pull(std::string_view container, std::string_view model);
// Podman's machine.
std::vector<std::string> machine_list();  // machine list --format {{.Name}}
std::vector<std::string> machine_init();
std::vector<std::string> machine_start();
// machine ssh sync: flushes the machine's disk.
std::vector<std::string> machine_sync();
// machine inspect --format <format>; the format names the socket or pipe to read.
std::vector<std::string> machine_inspect(std::string_view format);

}  // namespace runtime_args

// ---------------------------------------------------------------------------------------
// Runtime choice and container listing.

// One runtime that may be used: the program word that is run and its name in messages.
struct RuntimeKind {
  std::string_view program;
  std::string_view display_name;
  bool operator==(const RuntimeKind&) const = default;
};

// The runtimes, in the order they are tried.
inline constexpr std::array<RuntimeKind, 2> runtime_kinds{{
    {"podman", "Podman"},
    {"docker", "Docker"},
}};

struct ContainerEntry {
  // The runtime's state word, lower case: "running", "paused", "exited", "created", ...
  std::string state;
  // The fingerprint label of the recipe the container was made from; empty when missing.
  std::string fingerprint;
  bool operator==(const ContainerEntry&) const = default;
};

// Container name -> entry.
using ContainerList = std::unordered_map<std::string, ContainerEntry>;

struct RuntimeChoice {
  // A row of runtime_kinds.
  RuntimeKind kind;
  // What this runtime's listing returned when it was chosen.
  ContainerList containers;
};

// Why a runtime's listing did not work.
struct NotInstalled {
  bool operator==(const NotInstalled&) const = default;
};
// The listing ran but failed; text is the said line of its error output (maybe empty).
struct NotRunning {
  std::string text;
  bool operator==(const NotRunning&) const = default;
};
// The listing did not answer in time or could not be run; text tells why.
struct NoAnswer {
  std::string text;
  bool operator==(const NoAnswer&) const = default;
};
// The runtime answered that this user may not use it: Docker's socket refused the
// connection (permission denied). text is the said line of its error output.
struct NotAllowed {
  std::string text;
  bool operator==(const NotAllowed&) const = default;
};
// This program could not run the listing at all: the system refused it an open file,
// memory or a process (error holds the errno value). Says nothing about the runtime.
struct Refused {
  int error = 0;
  bool operator==(const Refused&) const = default;
};
using RuntimeProblem = std::variant<NotInstalled, NotRunning, NoAnswer, Refused, NotAllowed>;

// Reads the output of the listing call: one container per line, fields split by tabs.
// Lines it cannot use are passed over.
ContainerList parse_container_list(std::string_view output);

// Runs the listing call of a program word (15 s time-out) and reads its output.
std::expected<ContainerList, RuntimeProblem> list_containers(const ProgramRunner& runner,
                                                             std::string_view program);

// The first runtime, in table order, whose listing works; otherwise each runtime's
// problem, problems[i] that of runtime_kinds[i].
std::expected<RuntimeChoice, std::vector<RuntimeProblem>> look_for_runtime(const ProgramRunner& runner);

// The first runtime, in table order, whose listing works; otherwise the sentence that
// says why none can be used.
std::expected<RuntimeChoice, std::string> find_runtime(const ProgramRunner& runner);

// The sentence of find_runtime when no runtime works; problems[i] is the problem of
// runtime_kinds[i]. When this program could not even run a listing, that is what it says,
// since the runtimes were never asked.
std::string no_runtime_sentence(std::span<const RuntimeProblem> problems);

// The line of a sentence that says why, for a place that shows one line (the tray's
// note): of the sentence of no_runtime_sentence, the line of the first runtime that is
// installed but could not be used, or that none is installed and how to set one up; any
// other sentence as it is.
std::string reason_line(std::string_view sentence);

// The errno value of the first problem that is this program's own (Refused), or 0.
int refused_error(std::span<const RuntimeProblem> problems);

// The sentence for a runtime that this program could not ask: the system refused it what
// a run takes.
std::string refused_sentence(int error);

// Whether the runtime of the program word holds the image, or the volume: its question
// (image_presence, volume_presence) ends with exit code 0. Any failure counts as absent.
bool image_is_present(const ProgramRunner& runner, std::string_view program, std::string_view image);
bool volume_is_present(const ProgramRunner& runner, std::string_view program, std::string_view volume);

// What a user whom Docker refuses does about it: join the group that may use its socket,
// then log in anew, since a login's groups are fixed when it begins.
inline constexpr std::string_view docker_group_mend =
    "Add the user to the group docker (sudo usermod -aG docker $USER), then log out and in again.";

// The advice after the words about an installed runtime that does not work, with its
// leading blank.
std::string runtime_start_hint(std::string_view program);

// find_runtime, and on systems that run Podman in a machine, bring that machine up first
// when Podman is installed but does not answer.
std::expected<RuntimeChoice, std::string> prepare_runtime(const Host& host);

// A working runtime that is Podman, or a sentence.
std::expected<RuntimeChoice, std::string> require_podman(const ProgramRunner& runner);

// False only when the program "podman" is not found.
bool podman_is_installed(const ProgramRunner& runner);

// Whether Podman runs its containers in a machine on this system: everywhere but Linux.
bool needs_podman_machine(std::string_view os_word);

// ---------------------------------------------------------------------------------------
// Podman's machine.

// Writes one text as a line of output.
using AnnounceFn = std::function<void(std::string_view)>;

struct MachineOutcome {
  // True when this call started the machine; false when there was nothing to do.
  bool started = false;
};

// Lists Podman's machines, creates the first one when allowed and none exists, and
// starts it. Does nothing unless Podman is installed and its listing fails.
std::expected<MachineOutcome, std::string> ensure_podman_machine(const ProgramRunner& runner,
                                                                 const AnnounceFn& announce,
                                                                 bool allow_init);

// Runs "podman FIRST SECOND" on the terminal; step names the step in the sentence.
std::expected<void, std::string> run_podman_step(const ProgramRunner& runner,
                                                 std::string_view first,
                                                 std::string_view second,
                                                 std::string_view step);

// A hint to append to a failed Podman set-up message; empty everywhere but Windows.
std::string check_wsl(const Host& host);

}  // namespace kuvo
