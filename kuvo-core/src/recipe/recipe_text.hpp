#pragma once
// Small text helpers shared by the recipe reader's sources (not part of the public API).
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kuvo::recipe_text {

// A refusal: the sentence shown to the author.
inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected(std::move(sentence));
}

inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string result;
  result.reserve(size);
  for (auto part : parts) result += part;
  return result;
}

// Decodes one UTF-8 character at `pos` (advanced past it). A byte that does not start a
// valid sequence counts as one character U+FFFD, so any byte string can be walked.
char32_t next_char(std::string_view text, std::size_t& pos);

// White space in the sense of Unicode (ASCII blanks, NEL, NBSP and the other spaces).
bool is_white_space(char32_t c);

}  // namespace kuvo::recipe_text
