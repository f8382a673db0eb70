#pragma once
// Texts that come from outside the program (child output, fetched bodies, files, the
// system's error texts) read as UTF-8: leniently, with every invalid sequence read as
// U+FFFD (one per maximal invalid subpart, as the Unicode standard recommends), or checked.
#include <cstddef>
#include <string>
#include <string_view>

namespace kuvo {

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The text as it may be shown on a terminal or in a sentence: every control character
// (U+0000 to U+001F, U+007F to U+009F: escape sequences, line breaks, tabs) written as
// "\x" and the two lower-case hexadecimal digits of its code ("\x1b" for ESC, "\x9b" for
// the one-character CSI), every invisible format character (utf8::is_invisible_format)
// and line or paragraph separator (utf8::is_line_separator) as "\u" and the four
// lower-case hexadecimal digits of its code ("\u202e" for the right-to-left override,
// "\u2028" for the line separator), every invalid sequence as U+FFFD. Any other text
// stays as it is, byte for byte. For every text from a recipe, a shelf, an address, the
// command line or a file name that is printed.
std::string visible_text(std::string_view text);

// An operating-system error as text: its description, " (os error ", its number and ")".
std::string os_error_text(int error_number);

namespace utf8 {

inline constexpr char32_t replacement = 0xFFFD;

struct Scalar {
  char32_t value = 0;
  std::size_t length = 0;  // bytes taken from the text, at least 1
  bool valid = false;      // false: the bytes were an invalid sequence, value is U+FFFD
};

// The character at `at` (which must be before the end), so that a text can be walked,
// cut or escaped without first copying the whole of it.
Scalar next_scalar(std::string_view text, std::size_t at);

// The control characters of Unicode: U+0000 to U+001F and U+007F to U+009F.
inline bool is_control(char32_t value) { return value <= 0x1F || (value >= 0x7F && value <= 0x9F); }

// The characters that are not seen themselves but reorder or hide the text around them:
// the bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069), the zero-width space and joiners (U+200B to
// U+200D), the word joiner and the other invisible characters of U+2060 to U+206F, and
// the zero-width no-break space U+FEFF. "\u202eaetiG" reads as "Gitea", and "n8n" with
// one of them in it looks like "n8n".
inline bool is_invisible_format(char32_t value) {
  return value == 0x061C || (value >= 0x200B && value <= 0x200F) ||
         (value >= 0x202A && value <= 0x202E) || (value >= 0x2060 && value <= 0x206F) ||
         value == 0xFEFF;
}

// The line and paragraph separators, U+2028 and U+2029: no control characters, but Qt's
// text layout (the tray's menu) and others end a line at them, so that one line of text
// holding one is shown as two.
inline bool is_line_separator(char32_t value) { return value == 0x2028 || value == 0x2029; }

// The characters at which a line ends where a text is shown or read line by line: line
// feed, vertical tab, form feed, carriage return, next line (U+0085) and the two
// separators.
inline bool breaks_line(char32_t value) {
  return (value >= 0x0A && value <= 0x0D) || value == 0x85 || is_line_separator(value);
}

// The White_Space property of Unicode.
bool is_space(char32_t value);

// The text without Unicode white space at either end; invalid bytes are not white space.
std::string_view trim(std::string_view text);

// The character as UTF-8, appended.
void append(std::string& out, char32_t value);

}  // namespace utf8

}  // namespace kuvo
