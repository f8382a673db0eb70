#include "trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace kuvo::tray::qt {

namespace {

int trace_fd = -1;
std::mutex trace_mutex;

long long monotonic_microseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

}  // namespace

void open_trace() {
  const char* path = std::getenv("KUVO_TRAY_TRACE");
  if (path == nullptr || *path == '\0') return;
  // Appending, so that a restarted program (and the one before it) add to the same file
  // whole lines at a time.
  trace_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

bool tracing() { return trace_fd >= 0; }

void trace(std::string_view word, std::string_view details) {
  if (trace_fd < 0) return;
  std::string line = std::to_string(monotonic_microseconds()) + " " + std::to_string(::getpid()) +
                     " " + std::string(word);
  if (!details.empty()) {
    line += ' ';
    for (const char byte : details) {
      if (byte == '\n') {
        line += "\\n";
      } else if (byte == '\r') {
        line += "\\r";
      } else {
        line += byte;
      }
    }
  }
  line += '\n';
  const std::lock_guard lock(trace_mutex);
  // One write per line: O_APPEND keeps lines of two processes whole.
  (void)!::write(trace_fd, line.data(), line.size());
}

}  // namespace kuvo::tray::qt
