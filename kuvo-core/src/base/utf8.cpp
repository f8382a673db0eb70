// UTF-8 read leniently or checked; the one decoder that every reader of outside text uses.
#include "kuvo/utf8.hpp"

#include <cstdint>
#include <span>
#include <system_error>

#include "kuvo/hash.hpp"

namespace kuvo {

namespace utf8 {

namespace {

// Casts to unsigned so the range checks against 0x80 through 0xF4 compare byte values whether or
// not char is signed; the caller must keep at below text.size().
std::uint8_t byte_at(std::string_view text, std::size_t at) {
  return static_cast<std::uint8_t>(text[at]);
}

constexpr std::string_view replacement_bytes = "\xEF\xBF\xBD";

}  // namespace

// Precondition: at < text.size(). On failure the length counts only the bytes already accepted, so
// the byte that broke the sequence is read again as a new start: for E2 82 41 the lead asks for 3
// bytes, 82 passes, 41 fails at taken 2, so two bytes become one replacement and 41 is then read
// as 'A'.
Scalar next_scalar(std::string_view text, std::size_t at) {
  const std::uint8_t lead = byte_at(text, at);
  if (lead < 0x80) return {lead, 1, true};
  // The well-formed sequences of Unicode's table 3-7: the length, the range of the second
  // byte, and the bits the lead gives.
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value = 0;
  // Leads C0, C1 and F5 through FF fall to the last branch, so overlong two-byte forms and values
  // past the four-byte range are rejected after one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0FU;
    // Only the second byte has a narrowed range: after E0 it must be at least A0 (no overlong
    // three-byte form), and after ED at most 9F (no surrogates D800 to DFFF).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07U;
    // Likewise F0 needs at least 90 (no overlong four-byte form), and F4 at most 8F, which keeps
    // values at or below 10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {replacement, 1, false};
  }
  std::size_t taken = 1;
  for (; taken < length; ++taken) {
    // The text ends inside the sequence: the bytes taken so far count as one invalid scalar.
    if (at + taken >= text.size()) return {replacement, taken, false};
    const std::uint8_t next = byte_at(text, at + taken);
    const std::uint8_t min = taken == 1 ? low : std::uint8_t{0x80};
    const std::uint8_t max = taken == 1 ? high : std::uint8_t{0xBF};
    if (next < min || next > max) return {replacement, taken, false};
    // Each continuation adds six bits: for C3 A9 the lead gives 3, then (3 << 6) | 0x29 = 0xE9.
    value = (value << 6U) | (next & 0x3FU);
  }
  return {value, length, true};
}

bool is_space(char32_t value) {
  return (value >= 0x09 && value <= 0x0D) || value == 0x20 || value == 0x85 || value == 0xA0 ||
         value == 0x1680 || (value >= 0x2000 && value <= 0x200A) || value == 0x2028 ||
         value == 0x2029 || value == 0x202F || value == 0x205F || value == 0x3000;
}

// Invalid bytes count as content and stop the trim at either end. The end is found with a forward
// walk from start, keeping the end of the last non-space scalar. An empty or all-space text gives
// an empty view.
std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Scalar scalar = next_scalar(text, start);
    if (!scalar.valid || !is_space(scalar.value)) break;
    start += scalar.length;
  }
  std::size_t end = start;
  for (std::size_t at = start; at < text.size();) {
    const Scalar scalar = next_scalar(text, at);
    at += scalar.length;
    if (!scalar.valid || !is_space(scalar.value)) end = at;
  }
  return text.substr(start, end - start);
}

// The byte count follows the value's size: 0x41 gives one byte, and 0xE9 gives C3 A9.
void append(std::string& out, char32_t value) {
  if (value < 0x80) {
    out += static_cast<char>(value);
  } else if (value < 0x800) {
    out += static_cast<char>(0xC0U | (value >> 6U));
    out += static_cast<char>(0x80U | (value & 0x3FU));
  } else if (value < 0x10000) {
    out += static_cast<char>(0xE0U | (value >> 12U));
    out += static_cast<char>(0x80U | ((value >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (value & 0x3FU));
  } else {
    out += static_cast<char>(0xF0U | (value >> 18U));
    out += static_cast<char>(0x80U | ((value >> 12U) & 0x3FU));
    out += static_cast<char>(0x80U | ((value >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (value & 0x3FU));
  }
}

}  // namespace utf8

// ASCII bytes are skipped without decoding, and valid stretches are copied in one piece from
// run_start. Each invalid sequence, as next_scalar measures it, becomes one EF BF BD. Valid input
// comes back with the same bytes.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run_start = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const utf8::Scalar scalar = utf8::next_scalar(bytes, at);
    if (!scalar.valid) {
      out.append(bytes.substr(run_start, at - run_start));
      out.append(utf8::replacement_bytes);
      run_start = at + scalar.length;
    }
    at += scalar.length;
  }
  out.append(bytes.substr(run_start));
  return out;
}

std::string visible_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Scalar scalar = utf8::next_scalar(text, at);
    if (!scalar.valid) {
      shown.append(utf8::replacement_bytes);
    } else if (utf8::is_control(scalar.value)) {
      const auto code = static_cast<std::uint8_t>(scalar.value);
      shown += "\\x";
      shown += lower_hex(std::span(&code, 1));
    } else if (utf8::is_invisible_format(scalar.value) || utf8::is_line_separator(scalar.value)) {
      const std::uint8_t code[] = {static_cast<std::uint8_t>(scalar.value >> 8U),
                                   static_cast<std::uint8_t>(scalar.value & 0xFFU)};
      shown += "\\u";
      shown += lower_hex(code);
    } else {
      shown.append(text.substr(at, scalar.length));
    }
    at += scalar.length;
  }
  return shown;
}

// An empty text is valid; the first invalid sequence ends the walk.
bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const utf8::Scalar scalar = utf8::next_scalar(bytes, at);
    if (!scalar.valid) return false;
    at += scalar.length;
  }
  return true;
}

// The system's message with its number, e.g. error 2 gives its message followed by " (os error
// 2)".
std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace kuvo
