#pragma once
// Starting another program without waiting for it: the tray's restart after an update,
// the terminal and Podman Desktop.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "kuvo/tray/shell.hpp"

namespace kuvo::tray::qt {

// Starts the program with the arguments in a session of its own, with this process's
// environment, standard input on the null device and the other two streams shared.
// A program named without a folder is looked up on PATH. The child starts with no
// blocked signal and SIGPIPE at its default, whatever the web engine set for this
// process. Gives the way to ask, from any thread, whether the program still runs and to
// signal it with its session's programs, or the system's error text when it could not be
// started (a missing file included). A thread of its own collects the child's exit, so
// that none is left behind as a zombie while the tray runs.
std::expected<RunningProgram, std::string> start_detached(const std::filesystem::path& program,
                                                          const std::vector<std::string>& arguments);

}  // namespace kuvo::tray::qt
