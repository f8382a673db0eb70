/*
 * Wraps open, pipe and read so that each retries after EINTR, reports failure as an errno value,
 * and hands descriptors to a UniqueFd.
 */
#include "base/posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kuvo::posix {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<UniqueFd, int> open_file(const char* path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<Pipe, int> open_pipe() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
#else
  if (::pipe(fds) != 0) return std::unexpected(errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::expected<std::size_t, int> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    // A count of zero is a success here; read_all takes it as the end.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::string, int> read_all(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < limit) {
    // Each read asks for no more than what is left of the limit: with a limit of 5 and 3 bytes
    // held, it asks for 2.
    const auto got = read_some(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (!got) return std::unexpected(got.error());
    // A zero read is the end of the input and ends the loop before the limit.
    if (*got == 0) break;
    bytes.append(buffer, *got);
  }
  return bytes;
}

}  // namespace kuvo::posix
