#pragma once
// The few POSIX pieces the library's sources share: a descriptor that closes itself, and
// reads that go on after an interruption (not part of the public API).
#include <cstddef>
#include <expected>
#include <string>
#include <utility>

namespace kuvo::posix {

// Owns a file descriptor and closes it when it goes, unless it was released first. -1
// owns nothing.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Hands the descriptor to the caller, who closes it from now on.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (a failed close is not reported) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_;
};

// Opens an existing `path` (the flags hold no O_CREAT), trying again when a signal
// interrupts the open. The descriptor, or the errno value of the failure.
std::expected<UniqueFd, int> open_file(const char* path, int flags);

// The two ends of a new pipe. Neither is inherited by a child started meanwhile.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};
// A new pipe, or the errno value of the failure.
std::expected<Pipe, int> open_pipe();

// One read of at most `size` bytes into `buffer`, repeated while a signal interrupts it.
// The number of bytes read (0 at the end), or the errno value of the failure; EAGAIN (a
// descriptor that does not wait, or a socket's receive limit) is a failure like any other.
std::expected<std::size_t, int> read_some(int fd, void* buffer, std::size_t size);

// Reads `fd` until its end or until `limit` bytes have arrived, whichever comes first. It
// never asks for more than the limit, so the rest stays unread: a caller that refuses
// anything larger than some size asks for one byte more and looks at what arrived. The
// bytes, or the errno value of the read that failed.
std::expected<std::string, int> read_all(int fd, std::size_t limit);

}  // namespace kuvo::posix
