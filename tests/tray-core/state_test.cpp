#include "kuvo/tray/state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kuvo::tray::shorten_text;

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(ShortenText, FirstFilledLineTrimmedAndCut) {
  const std::string ninety(90, 'x');
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {" \n\t\r\n   ", ""},
      {"\n\n  first line  \nsecond", "first line"},
      {"one\r\ntwo", "one"},
      // One CR before the line feed is dropped; a lone CR is white space at the end.
      {"  a\r\r\nb", "a"},
      {ninety, ninety},
      {ninety + "   \n", ninety},
      {ninety + "y", ninety + " ..."},
      {ninety + "  y", ninety + " ..."},
      // Unicode white space: no-break space, ideographic space, line separator.
      {"\u00a0\u3000 Podman\u2028", "Podman"},
      // Characters, not bytes, are counted: 90 two-byte characters are shown whole.
      {repeated("\u00e9", 90), repeated("\u00e9", 90)},
      {repeated("\u00e9", 91), repeated("\u00e9", 90) + " ..."},
      // Bytes that are not UTF-8 count as one U+FFFD each.
      {"bad \xff\xfe end", "bad \ufffd\ufffd end"},
  };
  for (const Case& c : cases) EXPECT_EQ(shorten_text(c.text), c.shown) << c.text;
}

TEST(ShortenText, AMegabyteLineIsCutWithoutReadingItAll) {
  std::string text(1 << 20, 'z');
  EXPECT_EQ(shorten_text(text), std::string(90, 'z') + " ...");
}

TEST(TrayTexts, ErrorSentences) {
  EXPECT_EQ(kuvo::tray::tray_menu_error("no bar"), "The tray menu could not be created: no bar");
  EXPECT_EQ(kuvo::tray::window_error("no GL"), "The window could not be opened: no GL");
  EXPECT_EQ(kuvo::tray::title_text(), "Veltmar AI Kuvo 0.2.0-alpha.15");
}

}  // namespace
