/*
 * Checks the kuvo YAML subset reader and its helpers with tables of inputs. Each input goes
 * through parse_yaml, which returns either a YamlValue tree or an error sentence. The tree is
 * built from texts, mappings of named entries and lists. The helpers T, M and L build the expected
 * trees, so one EXPECT_EQ compares a whole result. Further tests cover the byte limit, the deepest
 * nesting that fits it, repeat checks over thousands of keys, and the helpers that split, strip,
 * test and look up single lines and values.
 */
#include "kuvo/yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kuvo::YamlEntry;
using kuvo::YamlValue;

// Short builders for expected trees, so that a table row such as M({{"a", T("b")}}) reads like the
// YAML it stands for.
YamlValue T(std::string text) { return YamlValue::make_text(std::move(text)); }
YamlValue M(std::vector<YamlEntry> entries) { return YamlValue::make_mapping(std::move(entries)); }
YamlValue L(std::vector<YamlValue> items) { return YamlValue::make_list(std::move(items)); }

// One accepted input and the whole tree it must give.
struct ReadCase {
  std::string input;
  YamlValue expected;
};

// The table pins the rules of the subset. A line may end in \n, \r\n, \r or nothing at all. A "#"
// starts a comment only after a blank, so "a#b" stays text. Quotes are removed. Values are never
// converted, so "08080" and "yes" stay texts. A key with nothing after it is an empty text unless
// the next, deeper or equally indented, lines make it a list or mapping. Blanks around a plain
// value are trimmed.
TEST(YamlReader, ReadsTheSubset) {
  const std::vector<ReadCase> cases = {
      {"a: b\n", M({{"a", T("b")}})},
      {"a: b\r\n", M({{"a", T("b")}})},
      {"a: b\r", M({{"a", T("b")}})},
      {"a: b", M({{"a", T("b")}})},
      {"time: 12:30\n", M({{"time", T("12:30")}})},
      {"key: a #b\n", M({{"key", T("a")}})},
      {"key: a#b\n", M({{"key", T("a#b")}})},
      {"key: \"a\" # note\n", M({{"key", T("a")}})},
      {"key: 'a'#x\n", M({{"key", T("a")}})},
      {"key: # only a comment\n", M({{"key", T("")}})},
      {"key:\n- x\n", M({{"key", L({T("x")})}})},
      {"key:\n  - x\n  - y\nnext: 1\n", M({{"key", L({T("x"), T("y")})}, {"next", T("1")}})},
      {"key:\n- x\nnext: 1\n", M({{"key", L({T("x")})}, {"next", T("1")}})},
      {"key:\n", M({{"key", T("")}})},
      {"a:\nb: c\n", M({{"a", T("")}, {"b", T("c")}})},
      {"-\n  name: x\n", L({M({{"name", T("x")}})})},
      {"- a\n-\n- 'b: c'\n", L({T("a"), T(""), T("b: c")})},
      {"- # nothing\n- x # note\n", L({T(""), T("x")})},
      {"-\n  - x\n  -\n    - y\n", L({L({T("x"), L({T("y")})})})},
      {"port: 08080\nflag: yes\n", M({{"port", T("08080")}, {"flag", T("yes")}})},
      {"a: \"x\\/y\"\n", M({{"a", T("x/y")}})},
      {"a: 'it''s'\n", M({{"a", T("it's")}})},
      {"a: \"q\\\"\\\\\\n\\t'\"\n", M({{"a", T("q\"\\\n\t'")}})},
      {"a: 'back\\slash \"x\"'\n", M({{"a", T("back\\slash \"x\"")}})},
      {"a: \"\"\n", M({{"a", T("")}})},
      {"# top\n\n  # indented comment\nouter:\n  inner:\n    deep: 1\n  other: 2\n",
       M({{"outer", M({{"inner", M({{"deep", T("1")}})}, {"other", T("2")}})}})},
      {"  a: 1\n  b: 2\n", M({{"a", T("1")}, {"b", T("2")}})},
      {"a: x\ty\n", M({{"a", T("x\ty")}})},
      {"a: -5\nb: - x\n", M({{"a", T("-5")}, {"b", T("- x")}})},
      {"a.b_c-1: v\n", M({{"a.b_c-1", T("v")}})},
      {"a:   spaced value   \n", M({{"a", T("spaced value")}})},
      {"a: b:\n", M({{"a", T("b:")}})},
  };
  // ASSERT stops at the first input that is refused and shows that input with the reader's
  // sentence, since comparing trees would be meaningless then.
  for (const auto& c : cases) {
    auto read = kuvo::parse_yaml(c.input);
    ASSERT_TRUE(read.has_value()) << c.input << " -> " << read.error();
    EXPECT_EQ(*read, c.expected) << c.input;
  }
}

// One refused input and the exact sentence the reader must give for it.
struct ErrorCase {
  std::string input;
  std::string error;
};

// Each refusal is a single sentence. Errors tied to a line start with "Line N:", and only
// whole-file errors (empty, too long) have no number. The table shows that markers, tabs in
// indents, flow values, block scalars, repeated keys, keys outside the allowed characters and
// mixed lists and settings at one level are all refused.
TEST(YamlReader, RefusesWithOneSentence) {
  const std::vector<ErrorCase> cases = {
      {"", "The file is empty."},
      {"\n\n# only a comment\n   \n", "The file is empty."},
      {"a: 1\n\tb: 2\n", "Line 2: indent with spaces, not with tabs."},
      {"  \tb: 2\n", "Line 1: indent with spaces, not with tabs."},
      {"---\na: 1\n", "Line 1: a recipe is one document, without markers."},
      {"a: 1\n...\n", "Line 2: a recipe is one document, without markers."},
      {"%YAML 1.2\n", "Line 1: a recipe is one document, without markers."},
      {"a: 1\n---\n", "Line 2: a recipe is one document, without markers."},
      {"  a: 1\nb: 2\n", "Line 2: this line is indented less than the first one."},
      {"a: 1\n  b: 2\n", "Line 2: this line is indented further than the one before allows."},
      {"a: 1\n- x\n", "Line 2: a list entry where a setting is expected."},
      {"key:value\n", "Line 1: expected a setting of the form \"name: value\"."},
      {"\"a\": b\n", "Line 1: expected a setting of the form \"name: value\"."},
      {"a #b:\n", "Line 1: expected a setting of the form \"name: value\"."},
      {"a b: c\n", "Line 1: a name may have letters, digits, \"_\", \"-\" and \".\" only."},
      {": c\n", "Line 1: a name may have letters, digits, \"_\", \"-\" and \".\" only."},
      {"a/b: c\n", "Line 1: a name may have letters, digits, \"_\", \"-\" and \".\" only."},
      {"a: 1\nb: 2\na: 3\n", "Line 3: \"a\" is set twice."},
      {"- a\n  - b\n", "Line 2: this line is indented further than the list it follows."},
      {"- name: x\n",
       "Line 1: a list entry here is one text; put it in quotes if it contains \": \"."},
      {"- name:\n",
       "Line 1: a list entry here is one text; put it in quotes if it contains \": \"."},
      {"a: \"x\n", "Line 1: the quote is not closed."},
      {"a: 'x\n", "Line 1: the quote is not closed."},
      {"a: \"x\\\"\n", "Line 1: the quote is not closed."},
      {"a: \"x\\\n", "Line 1: the quote is not closed."},
      {"a: \"x\\u0041\"\n", "Line 1: after \"\\\" only n, t, \\ and \" are understood."},
      {"key: \"a\" b\n", "Line 1: there is text after the closing quote."},
      {"- 'a' b\n", "Line 1: there is text after the closing quote."},
      {"a: [1, 2]\n",
       "Line 1: a value that starts with \"[\" is not understood; put text in quotes."},
      {"- {a}\n",
       "Line 1: a value that starts with \"{\" is not understood; put text in quotes."},
      {"a: |\n  text\n",
       "Line 1: a value that starts with \"|\" is not understood; put text in quotes."},
      {"a: 1\n- b\nc: 2\n", "Line 2: a list entry where a setting is expected."},
      {"- a\nb: 1\n", "Line 2: a setting where a list entry is expected."},
  };
  // A refused input must have no value, and its error must match word for word.
  for (const auto& c : cases) {
    auto read = kuvo::parse_yaml(c.input);
    ASSERT_FALSE(read.has_value()) << c.input;
    EXPECT_EQ(read.error(), c.error) << c.input;
  }
}

// Builds "a: <c>x" for each listed character and expects the sentence to quote that character back
// as the start of the value.
TEST(YamlReader, EveryRefusedFirstCharacterIsNamed) {
  for (char c : std::string("&*!|>{[@`,%?")) {
    std::string input = "a: ";
    input += c;
    input += "x\n";
    auto read = kuvo::parse_yaml(input);
    ASSERT_FALSE(read.has_value()) << input;
    EXPECT_EQ(read.error(), std::string("Line 1: a value that starts with \"") + c +
                                "\" is not understood; put text in quotes.");
  }
}

// Lines are counted as: "# one" 1, "\r\n" 2, "\n" 3, "a: 1" 4, "  # five" 5, "b: [x]" 6. So the
// \r\n pair counts as one line, and blank and comment lines are counted too.
TEST(YamlReader, LineNumbersCountBlankAndCommentLines) {
  auto read = kuvo::parse_yaml("# one\n\r\n\na: 1\n  # five\nb: [x]\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(),
            "Line 6: a value that starts with \"[\" is not understood; put text in quotes.");
}

// 3 bytes of "a: " plus 65532 x's plus "\n" give exactly 65536 bytes, which is max_yaml_text_bytes
// as the assertion confirms. One more byte, even a blank, must be refused with a sentence that has
// no line number.
TEST(YamlReader, TextsOfTheLimitAreReadAndLongerOnesRefused) {
  std::string text = "a: ";
  text += std::string(kuvo::max_yaml_text_bytes - text.size() - 1, 'x');
  text += "\n";
  ASSERT_EQ(text.size(), 65536u);
  auto read = kuvo::parse_yaml(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->entries.at(0).value.text.size(), 65532u);

  text += " ";
  auto refused = kuvo::parse_yaml(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The text is longer than 65,536 bytes.");
}

// Adds lines one indent deeper each time, either "k:" keys or bare "-" entries, and ends with a
// line holding "x".
TEST(YamlReader, DeepestNestingThatFitsTheLimitIsRead) {
  // Every level needs one more space, so 64 KiB holds a few hundred levels at most.
  for (const bool lists : {false, true}) {
    std::string text;
    std::size_t depth = 0;
    while (true) {
      std::string line = std::string(depth, ' ') + (lists ? "-\n" : "k:\n");
      // Stops adding levels when one more line, plus room for the closing line that holds "x",
      // would pass the byte limit. The input then sits just under the limit.
      if (text.size() + line.size() + depth + 4 > kuvo::max_yaml_text_bytes) break;
      text += line;
      ++depth;
    }
    text += std::string(depth, ' ') + (lists ? "- x\n" : "k: x\n");
    auto read = kuvo::parse_yaml(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    std::size_t seen = 0;
    // Walks down the first entry or item of each level. With depth empty levels and the closing
    // line there are depth + 1 containers before the text "x".
    const YamlValue* value = &*read;
    while (!value->is_text()) {
      value = lists ? &value->items.at(0) : &value->entries.at(0).value;
      ++seen;
    }
    EXPECT_EQ(seen, depth + 1);
    EXPECT_EQ(value->text, "x");
  }
}

TEST(YamlReader, ManyKeysInOneMappingAreCheckedForRepeats) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "k" + std::to_string(i) + ": v\n";
  auto read = kuvo::parse_yaml(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->entries.size(), 5000u);
  text += "k4321: again\n";
  auto refused = kuvo::parse_yaml(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Line 5001: \"k4321\" is set twice.");
}

TEST(YamlHelpers, SplitKeyValue) {
  using Split = std::optional<std::pair<std::string_view, std::string_view>>;
  const std::vector<std::pair<std::string, Split>> cases = {
      {"a: b", Split{{"a", "b"}}},
      {"a:    b c", Split{{"a", "b c"}}},
      {"a:", Split{{"a", ""}}},
      {"name:", Split{{"name", ""}}},
      {"a: b:", Split{{"a", "b:"}}},
      {"a b: c", Split{{"a b", "c"}}},
      {"http://x:", Split{{"http://x", ""}}},
      {"a:b", std::nullopt},
      {"\"a\": b", std::nullopt},
      {"'a:", std::nullopt},
      {"a #b:", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(kuvo::split_key_value(input), expected) << input;
  }
}

// strip_yaml_comment cuts at a "#" that opens the line or follows a blank, and drops the blanks
// before it. It leaves lines that start with a quote whole. is_list_entry takes "-" alone or "-"
// followed by a blank. yaml_line_error prefixes the message with the line number held in the
// YamlLine.
TEST(YamlHelpers, StripCommentAndListEntry) {
  const std::vector<std::pair<std::string, std::string>> strip = {
      {"#x", ""},       {"a #b", "a"},         {"a#b", "a#b"},   {"a  #b #c", "a"},
      {"\"a\" #b", "\"a\" #b"}, {"'a #b'", "'a #b'"}, {"plain", "plain"},
  };
  for (const auto& [input, expected] : strip) {
    EXPECT_EQ(kuvo::strip_yaml_comment(input), expected) << input;
  }
  EXPECT_TRUE(kuvo::is_list_entry("-"));
  EXPECT_TRUE(kuvo::is_list_entry("- x"));
  EXPECT_FALSE(kuvo::is_list_entry("-x"));
  EXPECT_FALSE(kuvo::is_list_entry("--"));
  EXPECT_FALSE(kuvo::is_list_entry(""));
  EXPECT_EQ(kuvo::yaml_line_error(kuvo::YamlLine{"x", 12, 0}, "no."), "Line 12: no.");
}

// yaml_get searches a list of entries and gives nullptr for an absent name. yaml_value_get does
// the same on a value and gives nullptr when that value is a list or a text. yaml_as_text gives no
// text for a mapping.
TEST(YamlHelpers, Lookups) {
  auto read = kuvo::parse_yaml("a: 1\nb:\n  c: 2\nl:\n  - x\n");
  ASSERT_TRUE(read.has_value());
  ASSERT_NE(kuvo::yaml_get(read->entries, "a"), nullptr);
  EXPECT_EQ(kuvo::yaml_as_text(*kuvo::yaml_get(read->entries, "a")), "1");
  EXPECT_EQ(kuvo::yaml_get(read->entries, "z"), nullptr);
  const YamlValue* b = kuvo::yaml_value_get(*read, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(kuvo::yaml_as_text(*b).has_value());
  EXPECT_EQ(kuvo::yaml_as_text(*kuvo::yaml_value_get(*b, "c")), "2");
  const YamlValue* l = kuvo::yaml_value_get(*read, "l");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(kuvo::yaml_value_get(*l, "x"), nullptr);
  EXPECT_EQ(kuvo::yaml_value_get(*kuvo::yaml_get(read->entries, "a"), "a"), nullptr);
}

}  // namespace
