#pragma once
// Asking an app on this computer whether it answers, and the system's random bytes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kuvo {

// The longest one probe takes, from its start to the status.
inline constexpr std::chrono::seconds probe_limit{3};

// The HTTP status that 127.0.0.1:port gives for a GET of path, read from the first
// 12 bytes of the answer. Nothing for every kind of failure: no connection, a connect
// over 2 s, no status within the limit (probe_limit at most) of the start, an answer that
// is not HTTP/1.x. It holds no state of its own, so several threads may probe at once.
std::optional<std::uint16_t> probe_http(std::uint16_t port, std::string_view path,
                                        std::chrono::nanoseconds limit = probe_limit);

// Fills every byte of buffer from /dev/urandom, or gives the system's error text.
std::expected<void, std::string> read_random_bytes(std::span<std::uint8_t> buffer);

}  // namespace kuvo
