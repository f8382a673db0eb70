#pragma once
// Two commands about the container runtime itself: `doctor` says where the data lies, how
// many recipes are known and which runtime answers; `setup` installs Podman where the
// platform allows it (and says how where it does not), brings Podman's machine up and
// confirms that a runtime answers.
#include <expected>
#include <span>
#include <string>

#include "kuvo/host.hpp"

namespace kuvo {

// "doctor": the data folder, the recipe counts, then the chosen runtime and its version.
// The first two lines are written even when no runtime answers.
std::expected<void, std::string> doctor_command(Host& host, std::span<const std::string> command_line);

// "setup": nothing to do when a runtime answers; else install Podman (Windows) or say how
// (macOS, Linux), start Podman's machine where Podman needs one, and check again.
std::expected<void, std::string> setup_command(Host& host, std::span<const std::string> command_line);

// The sentences setup ends with when Podman is missing and cannot be installed here.
std::string podman_install_sentence_macos();
std::string podman_install_sentence_linux();

}  // namespace kuvo
