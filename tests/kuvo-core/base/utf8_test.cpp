#include "kuvo/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// What a recipe, a shelf or an address holds is printed with its control characters
// written out, so that no text from outside moves the cursor or recolours the terminal.
TEST(VisibleText, ControlCharactersAreWrittenOutAndOtherTextStays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text", "plain text"},
      // Printable text of any kind stays byte for byte, a backslash included.
      {"C:\\x1b is text \xe2\x82\xac \xc2\xa0 \xe2\x80\xae", "C:\\x1b is text \xe2\x82\xac \xc2\xa0 \xe2\x80\xae"},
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
