// Child output as text: bytes read as UTF-8, and the last line a program said.
#include <cstddef>
#include <string>
#include <string_view>

#include "kuvo/runner.hpp"

namespace kuvo {

namespace {

// Written once in place of each maximal invalid subpart that utf8_lossy meets, so a cut or broken
// sequence costs one mark and not one per byte.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at bytes[i] (code point in *cp), or 0
// with *valid_prefix set to the length of the maximal invalid subpart (at least 1).
std::size_t decode_one(std::string_view bytes, std::size_t i, char32_t* cp, std::size_t* valid_prefix) {
  const auto b = static_cast<unsigned char>(bytes[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  // The first continuation byte gets its own range: E0 and F0 raise the low bound to refuse
  // overlong forms, ED lowers the high bound to refuse surrogates, and F4 lowers it to refuse
  // anything above U+10FFFF.
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t value = 0;
  // C0 and C1 would only give overlong two-byte forms, so they fall with F5..FF and stray
  // continuation bytes into the branch that reports one invalid byte.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    value = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    value = b & 0x0Fu;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    value = b & 0x07u;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *valid_prefix = 1;
    return 0;
  }
  std::size_t k = 1;
  // The loop also stops at the end of bytes, so a truncated sequence ends with k < len; for
  // example, E2 82 as the last two bytes gives k = 2, len = 3, and valid_prefix 2, which is one
  // replacement for both bytes.
  for (; k < len && i + k < bytes.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes[i + k]);
    const unsigned char low = k == 1 ? lo : static_cast<unsigned char>(0x80);
    const unsigned char high = k == 1 ? hi : static_cast<unsigned char>(0xBF);
    if (c < low || c > high) break;
    value = (value << 6) | (c & 0x3Fu);
  }
  if (k == len) {
    *cp = value;
    return len;
  }
  *valid_prefix = k;
  return 0;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  char32_t cp = 0;
  std::size_t prefix = 0;
  while (!text.empty()) {
    const std::size_t len = decode_one(text, 0, &cp, &prefix);
    if (len == 0 || !is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t len = 0;
    // No backward decoder exists, so the last 1 to 4 bytes are tried as a sequence that must end
    // exactly at the end; for text ending E3 80 80, back 1 and 2 fail and back 3 decodes 0x3000,
    // which is then removed. Invalid bytes at the end stop the trim.
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
      if (decode_one(text, text.size() - back, &cp, &prefix) == back) {
        len = back;
        break;
      }
    }
    if (len == 0 || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  std::size_t run_start = 0;
  char32_t cp = 0;
  std::size_t prefix = 0;
  while (i < bytes.size()) {
    // ASCII needs no decoding; the bytes of valid runs are not copied one by one but as one piece
    // when an invalid subpart or the end is reached.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = decode_one(bytes, i, &cp, &prefix);
    if (len > 0) {
      i += len;
      continue;
    }
    // Copy the valid run that is still pending, then one replacement, then skip the invalid
    // subpart, which is at least one byte so the loop always advances; for "a", C3, "(" this gives
    // "a", a replacement, and then "(" from the tail.
    out.append(bytes.substr(run_start, i - run_start));
    out.append(replacement);
    i += prefix;
    run_start = i;
  }
  // Without any invalid byte, run_start stays 0 and the output equals the input.
  out.append(bytes.substr(run_start));
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp = 0;
  std::size_t prefix = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = decode_one(bytes, i, &cp, &prefix);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Lines are taken from the end; blank or white-space-only lines are skipped until one has text.
// For "error: x\n\n  \n" the result is "\n    It said: error: x". Empty or all-blank text gives
// "".
std::string said_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t start = text.rfind('\n');
    const std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) return "\n    It said: " + std::string(trimmed);
    if (start == std::string_view::npos) break;
    text = text.substr(0, start);
  }
  return "";
}

}  // namespace kuvo
