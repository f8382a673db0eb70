#include "kuvo/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/posix.hpp"
#include "runtime/http_socket.hpp"
#include "kuvo/runner.hpp"

namespace kuvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto connect_limit = std::chrono::seconds(2);
constexpr std::size_t status_bytes = 12;  // "HTTP/1.1 200"

bool set_non_blocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Waits for a connect under way, until the time given at most.
bool wait_connected(int fd, Clock::time_point until) {
  for (;;) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    pollfd watched{fd, POLLOUT, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(millis, 1)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;  // the loop ends at the limit
    if ((watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    // Writable: the connect ended; make sure it ended well.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

// Lets a send or a receive wait at most until the deadline. False when the deadline has
// passed (a limit of zero would mean no limit at all) or the limit cannot be set.
bool set_time_limit(int fd, int option, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  if (left <= std::chrono::microseconds::zero()) return false;
  timeval limit{};
  limit.tv_sec = static_cast<decltype(limit.tv_sec)>(left.count() / 1'000'000);
  limit.tv_usec = static_cast<decltype(limit.tv_usec)>(left.count() % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) == 0;
}

}  // namespace

std::optional<std::uint16_t> probe_http(std::uint16_t port, std::string_view path,
                                        std::chrono::nanoseconds limit) {
  const Clock::time_point began = Clock::now();
  if (limit <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // The whole exchange (connect, request, status line) ends within the time an app that
  // never answers is waited for (probe_limit, or less when the caller has less time): one
  // that sends its status a byte at a time, each byte just before the wait for it ran out,
  // holds the caller no longer.
  const Clock::time_point deadline =
      began + std::chrono::duration_cast<Clock::duration>(std::min<std::chrono::nanoseconds>(limit, probe_limit));
  const posix::UniqueFd socket = socket_io::open_stream_socket(AF_INET);
  if (socket.get() < 0) return std::nullopt;
  const int fd = socket.get();

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!set_non_blocking(fd, true)) return std::nullopt;
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connect_error = errno;
  if (!set_non_blocking(fd, false)) return std::nullopt;
  if (connected != 0) {
    if (connect_error != EINPROGRESS || !wait_connected(fd, std::min(began + connect_limit, deadline))) {
      return std::nullopt;
    }
  }

  if (!set_time_limit(fd, SO_SNDTIMEO, deadline)) return std::nullopt;
  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUser-Agent: kuvo\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (socket_io::send_all(fd, request) != 0) return std::nullopt;

  // Only the status is read. A close, the deadline or a failure before all of it arrived
  // leaves no status to find. Each receive waits for what is left of the deadline.
  std::string received;
  while (received.size() < status_bytes && set_time_limit(fd, SO_RCVTIMEO, deadline)) {
    char buffer[status_bytes];
    const ssize_t got = ::recv(fd, buffer, status_bytes - received.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string_view answer = received;
  constexpr std::string_view start = "HTTP/1.";
  if (!is_valid_utf8(answer) || !answer.starts_with(start)) return std::nullopt;
  const std::string_view rest = answer.substr(start.size());  // "1 200"
  if (rest.size() < 5) return std::nullopt;
  std::uint16_t status = 0;
  for (const char digit : rest.substr(2, 3)) {
    if (digit < '0' || digit > '9') return std::nullopt;
    status = static_cast<std::uint16_t>(status * 10 + (digit - '0'));
  }
  return status;
}

std::expected<void, std::string> read_random_bytes(std::span<std::uint8_t> buffer) {
  const auto file = posix::open_file("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (!file) return std::unexpected(os_error_text(file.error()));
  while (!buffer.empty()) {
    const std::size_t chunk = std::min<std::size_t>(buffer.size(), INT_MAX);
    const auto got = posix::read_some(file->get(), buffer.data(), chunk);
    if (!got) return std::unexpected(os_error_text(got.error()));
    if (*got == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    buffer = buffer.subspan(*got);
  }
  return {};
}

}  // namespace kuvo
