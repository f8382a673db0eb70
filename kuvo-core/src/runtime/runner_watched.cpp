// Starting a program without waiting for it, and learning later whether it still runs.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "kuvo/runner.hpp"
#include "kuvo/utf8.hpp"
#include "runtime/spawn.hpp"

extern char** environ;

namespace kuvo {

struct StartedProgram::State {
  pid_t pid = -1;
  // Whether a thread waits for the child; without one, still_running() collects it.
  bool waited_for = false;
  std::atomic<bool> ended{false};
};

StartedProgram::StartedProgram(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool StartedProgram::still_running() const {
  if (state_->ended) return false;
  if (state_->waited_for) return true;
  int status = 0;
  pid_t found = 0;
  do {
    found = ::waitpid(state_->pid, &status, WNOHANG);
  } while (found < 0 && errno == EINTR);
  if (found == 0) return true;
  // Collected now, or already (ECHILD): it has ended.
  state_->ended = true;
  return false;
}

std::expected<StartedProgram, std::string> start_watched(const ChildCommand& command,
                                                         DetachedStart how) {
  spawning::StreamPlan streams;
  streams.stdout_null = how.quiet_output;
  streams.stderr_null = how.quiet_output;
  streams.new_session = how.new_session;
  const auto pid = spawning::spawn(command, streams, environ);
  if (!pid) return std::unexpected(os_error_text(pid.error()));
  auto state = std::make_shared<StartedProgram::State>();
  state->pid = *pid;
  try {
    std::thread([state] {
      (void)spawning::wait_for(state->pid);
      state->ended = true;
    }).detach();
    state->waited_for = true;
  } catch (const std::system_error&) {
    // Without a thread the child is collected when it is asked about.
  }
  return StartedProgram(std::move(state));
}

}  // namespace kuvo
