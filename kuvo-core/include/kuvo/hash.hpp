#pragma once
// Bytes as hexadecimal text, and the small fast hash behind the fingerprints of containers
// and of recipes fetched from the web. Not for anything that must resist a forger: that is
// what kuvo/sha256.hpp is for.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kuvo {

// Two lower-case hexadecimal digits a byte, high half first, the bytes in order.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// FNV-1a, 64 bit, over the bytes of `bytes`.
std::uint64_t fnv1a_64(std::string_view bytes);
// A hash as exactly 16 lower-case hexadecimal digits, zero-padded on the left.
std::string hash_digits(std::uint64_t hash);

}  // namespace kuvo
