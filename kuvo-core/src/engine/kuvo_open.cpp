#include <string>
#include <system_error>
#include <thread>

#include "kuvo/kuvo.hpp"
#include "kuvo/platform.hpp"
#include "kuvo/runner.hpp"
#include "runtime/spawn.hpp"

extern char** environ;

namespace kuvo {

std::expected<void, std::string> open_address(const std::string& address) {
  spawning::StreamPlan streams;
  streams.stdout_null = true;
  streams.stderr_null = true;
  const auto pid = spawning::spawn(ChildCommand{std::string(platform::opener_program), {address}}, streams, environ);
  if (!pid) return std::unexpected(os_error_text(pid.error()));

  // The opener is not waited for; a thread of its own collects its exit so that a
  // long-running caller keeps no finished child behind. A process that ends first simply
  // leaves the child to the system.
  try {
    std::thread([pid = *pid] { (void)spawning::wait_for(pid); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is collected when this process ends.
  }
  return {};
}

}  // namespace kuvo
