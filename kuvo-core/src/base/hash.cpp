/*
 * Spells bytes as lowercase hexadecimal, two digits per byte with the high half first, and hashes
 * text with FNV-1a into a 64-bit number that hash_digits writes as sixteen such digits.
 */
#include "kuvo/hash.hpp"

#include <array>
#include <cstddef>

namespace kuvo {

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Each byte goes through unsigned char, so a negative char adds no sign bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hash_digits(std::uint64_t hash) {
  // Most significant byte first, so that the digits read as the number does.
  std::array<std::uint8_t, sizeof hash> bytes{};
  // Filled from the last byte back, taking the low byte each time: 0x0102 ends as 00…0102.
  for (std::size_t i = bytes.size(); i-- > 0;) {
    bytes[i] = static_cast<std::uint8_t>(hash);
    hash >>= 8U;
  }
  return lower_hex(bytes);
}

}  // namespace kuvo
