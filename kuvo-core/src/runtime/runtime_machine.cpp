// Podman's machine: on systems other than Linux, Podman runs its containers inside a
// virtual machine that has to exist and run before any container command works.
#include <string>
#include <variant>

#include "kuvo/addresses.hpp"
#include "kuvo/host.hpp"
#include "kuvo/runtime.hpp"
#include "base/text.hpp"

namespace kuvo {

namespace {

constexpr std::uint64_t wsl_status_seconds = 20;

}  // namespace

std::expected<MachineOutcome, std::string> ensure_podman_machine(const ProgramRunner& runner,
                                                                 const AnnounceFn& announce,
                                                                 bool allow_init) {
  // Only a Podman that runs but fails its listing is helped: when it is missing or hangs,
  // a machine would not change that.
  auto listed = list_containers(runner, "podman");
  if (listed || !std::holds_alternative<NotRunning>(listed.error())) return MachineOutcome{false};

  auto machines = runner.run_program("podman", runtime_args::machine_list(),
                                     runtime_args::machine_list_seconds, 0);
  bool no_machine = machines && machines->exited_normally && machines->code == 0 &&
                    ascii::trim(machines->output).empty();
  if (no_machine) {
    if (!allow_init) {
      // The apps' data volumes lived in the machine that is gone; making a new one here
      // would hide that, so the user is sent to the command that says so and makes it.
      return std::unexpected(std::string(
          "Podman's machine is gone, and with it the apps and their data. Run: kuvo setup\n"
          "  Nothing was created in its place. \"kuvo setup\" makes a new machine; the apps then start "
          "empty."));
    }
    announce("Setting up Podman for its first use. This downloads its system once ...");
    auto made = run_podman_step(runner, "machine", "init", "Podman could not be set up");
    if (!made) return std::unexpected(std::move(made.error()));
  }
  // A machine exists, or its list could not be read: starting it is the one thing left.
  announce("Starting Podman ...");
  auto started = run_podman_step(runner, "machine", "start", "Podman could not be started");
  if (!started) return std::unexpected(std::move(started.error()));
  return MachineOutcome{true};
}

std::expected<void, std::string> run_podman_step(const ProgramRunner& runner,
                                                 std::string_view first,
                                                 std::string_view second,
                                                 std::string_view step) {
  auto status = runner.run_program_attached("podman", {std::string(first), std::string(second)}, {},
                                            AttachMode::Interactive);
  if (status && status->exited_normally && status->code == 0) return {};
  std::string command = "\"podman " + std::string(first) + " " + std::string(second) + "\"";
  if (!status) {
    return std::unexpected(std::string(step) + ": " + command + " failed (" + describe_run_error(status.error()) +
                           ").");
  }
  return std::unexpected(std::string(step) + ": " + command + " failed; see the output above.");
}

std::string check_wsl(const Host& host) {
  if (host.os_word != "windows") return {};
  auto status = host.runner.run_program("wsl", {"--status"}, wsl_status_seconds, 0);
  if (status && status->exited_normally && status->code == 0) {
    return "\n  If the output above mentions virtualization, turn it on in the computer's firmware settings "
           "(BIOS or UEFI). Then restart the computer and run \"kuvo setup\" again. Help: " +
           std::string(addresses::help_page);
  }
  return "\n  Windows' Linux subsystem (WSL), which Podman needs, is not ready. Open PowerShell as "
         "administrator and run: wsl --install\n"
         "  Then restart the computer and run \"kuvo setup\" again, or press \"Set up Podman\" in the Kuvo "
         "window.";
}

}  // namespace kuvo
