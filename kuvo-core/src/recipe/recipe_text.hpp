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

}  // namespace kuvo::recipe_text
