#pragma once
// SHA-256 (FIPS 180-4): the self-update checks every fetched archive against the digest
// that the latest-version list names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kuvo {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();

  // Adds bytes to the message; may be called any number of times.
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  // Pads the message and gives its digest. The object then starts a new, empty message.
  Digest finish();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// The digest as 64 lower-case hexadecimal digits.
std::string to_hex(const Sha256::Digest& digest);

// The digest of a whole text, in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace kuvo
