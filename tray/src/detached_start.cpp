#include "detached_start.hpp"

#include "kuvo/runner.hpp"

namespace kuvo::tray::qt {

std::expected<RunningProgram, std::string> start_detached(const std::filesystem::path& program,
                                                          const std::vector<std::string>& arguments) {
  // The web engine ignores SIGPIPE for itself; kuvo-core's start gives the child the
  // default back, which the tray itself needs after a restart.
  auto started = kuvo::start_watched(ChildCommand{program.string(), arguments},
                                     DetachedStart{.new_session = true});
  if (!started) return std::unexpected(std::move(started.error()));
  return RunningProgram{
      .still_running = [started = *started] { return started.still_running(); },
      .send_signal = [started = *started](int number) { started.send_signal(number); },
  };
}

}  // namespace kuvo::tray::qt
