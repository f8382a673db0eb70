// Walking a recipe's text by UTF-8 characters, for the checks that count or classify them.
#include "recipe/recipe_text.hpp"

namespace kuvo::recipe_text {

// Decodes the UTF-8 character at pos and moves pos past it. Any malformed sequence gives U+FFFD
// and moves pos by one byte only, so the walk picks up again at the next byte. pos must be below
// text.size().
char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char first = byte(pos);
  if (first < 0x80) {
    ++pos;
    return first;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t lowest = 0;
  if ((first & 0xE0) == 0xC0) {
    length = 2, value = first & 0x1Fu, lowest = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, value = first & 0x0Fu, lowest = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, value = first & 0x07u, lowest = 0x10000;
  }
  // Stray continuation bytes and 0xF8–0xFF leave length at 0, and this also catches a sequence cut
  // off by the end of the text.
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below lowest 0x80), values past U+10FFFF and
  // surrogate halves.
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += length;
  return value;
}

// Tab through carriage return, space, and the other Unicode white-space code points.
bool is_white_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace kuvo::recipe_text
