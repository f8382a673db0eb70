#pragma once
// Reading UTF-8 one character at a time, with every invalid sequence read as U+FFFD as the
// library's utf8_lossy does it (one per maximal invalid subpart), so that a text can be cut
// or escaped without first copying the whole of it.
#include <cstddef>
#include <string>
#include <string_view>

namespace kuvo::tray::unicode {

inline constexpr char32_t replacement = 0xFFFD;

struct Scalar {
  char32_t value = 0;
  std::size_t length = 0;  // bytes taken from the text, at least 1
  bool valid = false;      // false: the bytes were an invalid sequence, value is U+FFFD
};

// The character at `at` (which must be before the end).
Scalar next_scalar(std::string_view text, std::size_t at);

// The White_Space property of Unicode.
bool is_space(char32_t value);

// The text without Unicode white space at either end; invalid bytes are not white space.
std::string_view trim(std::string_view text);

// The character as UTF-8, appended.
void append_utf8(std::string& out, char32_t value);

}  // namespace kuvo::tray::unicode
