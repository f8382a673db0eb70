// The doctor and setup commands.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kuvo/addresses.hpp"
#include "kuvo/doctor.hpp"
#include "kuvo/output.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo/utf8.hpp"
#include "base/text.hpp"

namespace kuvo {

namespace {

// Built once and used both to run winget and to spell out the failed command, so the message names
// exactly what ran.
const std::vector<std::string>& winget_arguments() {
  static const std::vector<std::string> arguments{
      "install", "--exact", "--id", "RedHat.Podman", "--accept-source-agreements", "--accept-package-agreements"};
  return arguments;
}

// Windows only: Podman through the system's package installer, on the terminal so the
// user can answer its questions and the system's permission prompt.
std::expected<void, std::string> install_podman_with_winget(Host& host) {
  // Written before the run because winget is attached to the terminal and may ask the user
  // questions.
  write_line(host.output,
             "Installing Podman. This accepts the terms of the installer's package lists and of Podman for you. "
             "Your computer may ask for permission ...");
  auto status = host.runner.run_program_attached("winget", winget_arguments(), {}, AttachMode::Interactive);
  // Only a missing winget gets the advice to install by hand; any other failure to run falls to
  // the next check.
  if (!status && std::holds_alternative<ProgramMissing>(status.error())) {
    return std::unexpected("\"winget\" is not on this computer. Install Podman from " +
                           std::string(addresses::podman_website) + " and run: kuvo setup");
  }
  // A run that could not start, ended abnormally, or exited with a nonzero code all give one
  // message, with the text of check_wsl appended.
  if (!status || !status->exited_normally || status->code != 0) {
    return std::unexpected("Podman could not be installed: \"winget " + joined(winget_arguments(), " ") +
                           "\" failed; see the output above." + check_wsl(host));
  }
  // The installer's success is not enough: Podman must also be found now, or the user is told to
  // open a new terminal and run setup again.
  if (!podman_is_installed(host.runner)) {
    return std::unexpected(
        std::string("Podman was installed but is not found yet. Open a new terminal and run: kuvo setup"));
  }
  return {};
}

}  // namespace

std::string podman_install_sentence_macos() {
  return "Podman is not installed. Install it with its installer from " + std::string(addresses::podman_website) +
         " (or: brew install podman), then run: kuvo setup";
}

std::string podman_install_sentence_linux() {
  return "Podman is not installed. Install it with your system's package manager (Ubuntu and Debian: sudo apt "
         "install podman; Fedora: sudo dnf install podman), then run: kuvo setup";
}

// Writes the data folder, the recipe counts and the runtime line in that order. Only a failed
// find_runtime fails the command, after the first two lines are already out. With 5 recipes of
// which 4 are built in, the second line reads "4 built in, 1 added on this computer".
std::expected<void, std::string> doctor_command(Host& host, std::span<const std::string>) {
  write_line(host.output, "Data:    " + visible_text(host.data_folder.native()));
  std::size_t built_in = 0;
  for (const Recipe& recipe : host.recipes) {
    if (recipe.builtin) ++built_in;
  }
  // built_in counts a subset of host.recipes, so this subtraction cannot wrap.
  std::size_t added = host.recipes.size() - built_in;
  if (added == 0) {
    write_line(host.output, "Recipes: " + std::to_string(built_in) + " built in");
  } else {
    write_line(host.output, "Recipes: " + std::to_string(built_in) + " built in, " + std::to_string(added) +
                                " added on this computer");
  }

  auto choice = find_runtime(host.runner);
  if (!choice) return std::unexpected(std::move(choice.error()));

  // The version text is shown whatever the program's exit code; a run that did not happen
  // leaves the parentheses empty rather than failing the whole check.
  std::string version;
  auto run = host.runner.run_program(std::string(choice->kind.program), runtime_args::version(),
                                     runtime_args::version_seconds, 0);
  // Leading and trailing ASCII white space is cut before quoting; a run that failed leaves version
  // empty.
  if (run) version = quoted_line(ascii::trim(run->output));
  write_line(host.output, "Runtime: " + std::string(choice->kind.display_name) + " (" + version + ")");
  return {};
}

// Steps, each of which may end the command: a runtime already running ends at once; Docker refused
// to this user while Podman is missing asks for the group; a missing Podman is installed on
// Windows or explained elsewhere; a Podman machine is made where needed; and a final find_runtime
// confirms before the start hint.
std::expected<void, std::string> setup_command(Host& host, std::span<const std::string>) {
  const auto found = look_for_runtime(host.runner);
  if (found) {
    write_line(host.output, std::string(found->kind.display_name) + " is running. Nothing to set up.");
    return {};
  }

  const auto& problems = found.error();
  // Computed once, before any install, and used by both checks below.
  const bool podman_missing = !podman_is_installed(host.runner);
  // Docker runs, only not for this user: that wants the user's group, not Podman.
  if (podman_missing && std::any_of(problems.begin(), problems.end(), [](const RuntimeProblem& problem) {
        return std::holds_alternative<NotAllowed>(problem);
      })) {
    return std::unexpected("Docker is installed, but this user may not use it. " + std::string(docker_group_mend) +
                           " Then run: kuvo setup");
  }

  if (podman_missing) {
    // Only Windows installs here; macOS and every other os_word get an instruction and end the
    // command.
    if (host.os_word == "windows") {
      if (auto installed = install_podman_with_winget(host); !installed) return installed;
    } else if (host.os_word == "macos") {
      return std::unexpected(podman_install_sentence_macos());
    } else {
      return std::unexpected(podman_install_sentence_linux());
    }
  }

  // The announce lambda writes each progress line from ensure_podman_machine to the user's output.
  if (needs_podman_machine(host.os_word)) {
    auto announce = [&host](std::string_view text) { write_line(host.output, text); };
    auto machine = ensure_podman_machine(host.runner, announce, true);
    if (!machine) return std::unexpected(machine.error() + check_wsl(host));
  }

  // Run again after any install or machine start, so "is ready" is printed only when a runtime is
  // found.
  auto choice = find_runtime(host.runner);
  if (!choice) return std::unexpected(std::move(choice.error()));
  // The first recipe is the first built-in one: an app every installation has.
  std::string first_app = host.recipes.empty() ? std::string("<app>") : host.recipes.front().id;
  write_line(host.output,
             std::string(choice->kind.display_name) + " is ready. Start an app with: kuvo start " + first_app);
  return {};
}

}  // namespace kuvo
