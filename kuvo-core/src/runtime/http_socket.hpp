#pragma once
// Socket plumbing shared by the app probe and the pull over Podman's API (not part of
// the public API).
#include <string_view>

#include "base/posix.hpp"

namespace kuvo::socket_io {

// A new stream socket of `domain` that is never handed to a child started meanwhile and,
// where send has no flag for it, cannot raise SIGPIPE. On failure it holds -1, with errno
// set.
posix::UniqueFd open_stream_socket(int domain);

// Sends all of data, going on after an interrupted or partial send; a peer that hung up
// gives an error, never a signal. 0, or the system's error number.
int send_all(int fd, std::string_view data);

}  // namespace kuvo::socket_io
