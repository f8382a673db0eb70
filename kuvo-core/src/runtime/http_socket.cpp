/*
 * Opens stream sockets marked close-on-exec and, where SO_NOSIGPIPE exists, kept from raising
 * SIGPIPE. send_all keeps sending until every byte is out, retrying after EINTR and moving past
 * partial sends.
 */
#include "runtime/http_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace kuvo::socket_io {

posix::UniqueFd open_stream_socket(int domain) {
  posix::UniqueFd socket(::socket(domain, SOCK_STREAM, 0));
  if (socket.get() < 0) return socket;
  ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return socket;
}

int send_all(int fd, std::string_view data) {
#if defined(MSG_NOSIGNAL)
  constexpr int flags = MSG_NOSIGNAL;  // a peer that hung up must not end the program
#else
  constexpr int flags = 0;
#endif
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A partial send of 3 of 10 bytes leaves 7, which the next round sends.
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return 0;
}

}  // namespace kuvo::socket_io
