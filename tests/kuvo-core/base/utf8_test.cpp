#include "kuvo/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// What a recipe, a shelf or an address holds is printed with its control characters
// written out, so that no text from outside moves the cursor or recolours the terminal,
// and with its invisible characters written out, so that none turns the line around.
TEST(VisibleText, ControlAndInvisibleCharactersAreWrittenOutAndOtherTextStays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      // Printable text of any kind stays byte for byte, a backslash included, and so do
      // the neighbours of the invisible characters below (U+200A, U+2070, U+FEFE).
      {"C:\\x1b is text \xe2\x82\xac \xc2\xa0 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d",
       "C:\\x1b is text \xe2\x82\xac \xc2\xa0 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
      {"\xe2\x80\x8a\xe2\x81\xb0\xef\xbb\xbe", "\xe2\x80\x8a\xe2\x81\xb0\xef\xbb\xbe"},
      // Characters that are not seen but turn the text around them or hide in it.
      {"\xe2\x80\xae" "aetiG", "\\u202e" "aetiG"},
      {"n8\xe2\x80\x8bn", "n8\\u200bn"},
      // The line and paragraph separators, which some terminals and Qt's menus show as a
      // line break.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028" "b\\u2029"},
      {"\xd8\x9c\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xa0\xef\xbb\xbf",
       "\\u061c\\u200f\\u202a\\u2066\\u2069\\u2060\\ufeff"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {std::string("\0\t\n\r", 4), "\\x00\\x09\\x0a\\x0d"},
      {"\x7f", "\\x7f"},
      // C1 controls, as UTF-8: NEL and the one-character CSI.
      {"\xc2\x85\xc2\x9b" "31m", "\\x85\\x9b" "31m"},
      {"\xc2\x9f\xc2\xa0", "\\x9f\xc2\xa0"},
      // Bytes that are no UTF-8 (a lone CSI byte among them) are not passed on.
      {"a\x9b" "b\xff", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(kuvo::visible_text(text), shown) << text;
}

}  // namespace
