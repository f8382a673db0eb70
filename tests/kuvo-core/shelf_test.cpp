/*
 * Checks the shelf reader and the shelf list around it. parse_shelf turns a short YAML text and
 * the shelf's own address into a name and entries. Each entry's address is the shelf's base,
 * meaning its address up to and including the last slash, joined with the listed file name. Every
 * refusal is compared as a whole sentence, so the helpers below build the exact expected texts.
 * The later tests cover the recipe naming rule and rfind_char. They also cover reading the
 * "shelves" file in the data folder, with its fallback to the own shelf, and own_shelf_recipe.
 */
#include "kuvo/shelf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kuvo/addresses.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::Shelf;
using kuvo::ShelfEntry;
using kuvo::test::TempDir;

// The exact sentence for a text that does not have the shape of a shelf. An unknown key or a YAML
// reader error adds one bracketed line after it, so those cases build on this string.
const std::string hint =
    "This is not a shelf. A shelf is a short list:\n"
    "  shelf: 1\n"
    "  name: <what it is>\n"
    "  recipes:\n"
    "    - <file name>.yaml";
// One sentence covers every name problem in the cases below: a missing or empty name, one of 61
// characters, a control character, or a mapping in place of text.
const std::string name_sentence = "A shelf has a \"name\" of up to 60 characters.";

// An entry that is a mapping or a list has no text, so its sentence quotes an empty name, as the
// EntryIsMapping and EntryIsList rows expect.
std::string file_name_sentence(const std::string& name) {
  return "\"" + name +
         "\" is not a file name a shelf can list. A recipe lies next to the shelf's list and is "
         "named with small letters, digits, \".\", \"_\" and \"-\", ending in \".yaml\".";
}

// Concatenates `piece` `times` times; zero gives an empty string. It makes the 60- and
// 61-character names used at the length limits.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A shelf text with the given name and list lines.
std::string shelf_text(const std::string& name, const std::vector<std::string>& files) {
  // The name goes in raw, so a caller that wants a quoted YAML scalar passes the quotes itself, as
  // in "\"  Spaced  \"".
  std::string text = "shelf: 1\nname: " + name + "\nrecipes:\n";
  for (const std::string& file : files) text += "  - " + file + "\n";
  return text;
}

// Gives r0.yaml up to r<count-1>.yaml. All are distinct, valid names, so only the count can cause
// a refusal.
std::vector<std::string> numbered_files(std::size_t count) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) files.push_back("r" + std::to_string(i) + ".yaml");
  return files;
}

// The byte count pins the hint's length beside its text, so a change of whitespace in it also
// fails.
TEST(ShelfHint, IsTheFiveLinesOf111Bytes) {
  EXPECT_EQ(kuvo::shelf_hint(), hint);
  EXPECT_EQ(kuvo::shelf_hint().size(), 111u);
}

TEST(ParseShelf, EntriesLieNextToTheShelfInFileOrder) {
  auto shelf = kuvo::parse_shelf("shelf: 1\nname: Lab\nrecipes:\n  - a.yaml\n  - b.yml\n",
                                 "https://host/s/list.yaml");
  ASSERT_TRUE(shelf.has_value()) << shelf.error();
  EXPECT_EQ(shelf->name, "Lab");
  const std::vector<ShelfEntry> expected{{"a.yaml", "https://host/s/a.yaml"},
                                         {"b.yml", "https://host/s/b.yml"}};
  EXPECT_EQ(shelf->entries, expected);
}

// With no slash the whole address is the base, so "noslash" plus "a.yaml" gives "noslasha.yaml".
// An address ending in a slash is its own base, and an empty address stays empty.
TEST(ParseShelf, BaseOfAnAddressWithoutSlashIsTheWholeAddress) {
  auto shelf = kuvo::parse_shelf(shelf_text("Lab", {"a.yaml"}), "noslash");
  ASSERT_TRUE(shelf.has_value()) << shelf.error();
  EXPECT_EQ(shelf->entries.at(0).address, "noslasha.yaml");
  EXPECT_EQ(kuvo::shelf_base_address("https://host/"), "https://host/");
  EXPECT_EQ(kuvo::shelf_base_address(""), "");
}

// The limit is 60 characters, not 60 bytes: 60 two-byte characters (120 bytes) pass. A quoted name
// keeps its inner spaces once the quotes are removed. 60 plain letters pass here, and 61 are
// refused in the table below.
TEST(ParseShelf, NameIsKeptUnchangedAndCountedInCharacters) {
  const std::string sixty_wide = repeated("\xc3\xa9", 60);  // 60 characters, 120 bytes
  auto shelf = kuvo::parse_shelf(shelf_text(sixty_wide, {"a.yaml"}), "https://h/s.yaml");
  ASSERT_TRUE(shelf.has_value()) << shelf.error();
  EXPECT_EQ(shelf->name, sixty_wide);

  auto quoted = kuvo::parse_shelf(shelf_text("\"  Spaced  \"", {"a.yaml"}), "https://h/s.yaml");
  ASSERT_TRUE(quoted.has_value()) << quoted.error();
  EXPECT_EQ(quoted->name, "  Spaced  ");

  auto sixty = kuvo::parse_shelf(shelf_text(repeated("n", 60), {"a.yaml"}), "https://h/s.yaml");
  EXPECT_TRUE(sixty.has_value());
}

TEST(ParseShelf, FiftyRecipesAreTheMost) {
  auto fifty = kuvo::parse_shelf(shelf_text("Lab", numbered_files(50)), "https://h/s.yaml");
  ASSERT_TRUE(fifty.has_value()) << fifty.error();
  EXPECT_EQ(fifty->entries.size(), 50u);
  EXPECT_EQ(fifty->entries.back().address, "https://h/r49.yaml");
}

// Duplicates are found by exact file name, so "a.yaml" and "a.yml" count as two recipes.
TEST(ParseShelf, AYamlAndAYmlMayBothBeListed) {
  auto shelf = kuvo::parse_shelf(shelf_text("Lab", {"a.yaml", "a.yml"}), "https://h/s.yaml");
  ASSERT_TRUE(shelf.has_value()) << shelf.error();
  EXPECT_EQ(shelf->entries.size(), 2u);
}

// One refusal row: `label` becomes the test's name, `text` is the shelf given to parse_shelf, and
// `sentence` is the whole error expected.
struct RefusedShelf {
  const char* label;
  std::string text;
  std::string sentence;
};

class ParseShelfRefuses : public testing::TestWithParam<RefusedShelf> {};

// Every row uses the same shelf address; none of the refusals depend on it.
TEST_P(ParseShelfRefuses, WithItsSentence) {
  auto shelf = kuvo::parse_shelf(GetParam().text, "https://host/s/list.yaml");
  ASSERT_FALSE(shelf.has_value());
  EXPECT_EQ(shelf.error(), GetParam().sentence);
}

// The rows show the order of the checks. An unknown key is reported even when the format value is
// 2 (ExtraKeyBeforeFormat), so keys are checked before the format. A format other than 1 is quoted
// as it stands, and an empty one as nothing. Missing, empty or mapping "recipes" give the plain
// hint, not the count sentence. The last argument names each instance after its label.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseShelfRefuses,
    testing::Values(
        RefusedShelf{"RootIsList", "- a.yaml\n", hint},
        RefusedShelf{"ExtraKey", "shelf: 1\nowner: me\nname: Lab\nrecipes:\n  - a.yaml\n",
                     hint + "\n  (it has \"owner\", which a shelf does not have)"},
        RefusedShelf{"ExtraKeyBeforeFormat", "x: 1\nshelf: 2\n",
                     hint + "\n  (it has \"x\", which a shelf does not have)"},
        RefusedShelf{"NoFormat", "name: Lab\nrecipes:\n  - a.yaml\n", hint},
        RefusedShelf{"FormatIsList", "shelf:\n  - 1\nname: Lab\n", hint},
        RefusedShelf{"FormatTwo", "shelf: 2\nname: Lab\nrecipes:\n  - a.yaml\n",
                     "This Kuvo reads shelves of format 1; this one says format 2."},
        RefusedShelf{"FormatEmpty", "shelf:\nname: Lab\n",
                     "This Kuvo reads shelves of format 1; this one says format ."},
        RefusedShelf{"NoName", "shelf: 1\nrecipes:\n  - a.yaml\n", name_sentence},
        RefusedShelf{"EmptyName", "shelf: 1\nname: \"\"\nrecipes:\n  - a.yaml\n", name_sentence},
        RefusedShelf{"NameOf61", shelf_text(repeated("n", 61), {"a.yaml"}), name_sentence},
        RefusedShelf{"NameWithTab", shelf_text("\"a\\tb\"", {"a.yaml"}), name_sentence},
        RefusedShelf{"NameWithC1Control", shelf_text("a\xc2\x85z", {"a.yaml"}), name_sentence},
        RefusedShelf{"NameIsMapping", "shelf: 1\nname:\n  x: y\nrecipes:\n  - a.yaml\n",
                     name_sentence},
        RefusedShelf{"NoRecipes", "shelf: 1\nname: Lab\n", hint},
        RefusedShelf{"RecipesEmpty", "shelf: 1\nname: Lab\nrecipes:\n", hint},
        RefusedShelf{"RecipesIsMapping", "shelf: 1\nname: Lab\nrecipes:\n  a: b.yaml\n", hint},
        RefusedShelf{"FiftyOne", shelf_text("Lab", numbered_files(51)),
                     "A shelf lists 1 to 50 recipes; this one lists 51."},
        RefusedShelf{"EntryIsMapping",
                     "shelf: 1\nname: Lab\nrecipes:\n  - a.yaml\n  -\n    file: b.yaml\n",
                     file_name_sentence("")},
        RefusedShelf{"EntryIsList", "shelf: 1\nname: Lab\nrecipes:\n  -\n    - b.yaml\n",
                     file_name_sentence("")},
        RefusedShelf{"EntryInSubFolder", shelf_text("Lab", {"a.yaml", "x/b.yaml"}),
                     file_name_sentence("x/b.yaml")},
        RefusedShelf{"EntryCapitals", shelf_text("Lab", {"A.yaml"}), file_name_sentence("A.yaml")},
        RefusedShelf{"Twice", shelf_text("Lab", {"a.yaml", "b.yaml", "a.yaml"}),
                     "The shelf lists \"a.yaml\" twice."}),
    [](const testing::TestParamInfo<RefusedShelf>& row) { return std::string(row.param.label); });

// A tab-indented line makes the YAML reader fail. Its message is not pinned, only its framing: the
// hint, then "\n  (" (4 bytes), then the message, then ")" (1 byte). Because the size is greater
// than the hint's plus 5, the brackets cannot be empty. An empty text also fails in the reader,
// not in the shape check.
TEST(ParseShelf, AReaderErrorFollowsTheHintInBrackets) {
  auto shelf = kuvo::parse_shelf("shelf: 1\n\tname: x\n", "https://h/s.yaml");
  ASSERT_FALSE(shelf.has_value());
  const std::string& sentence = shelf.error();
  ASSERT_TRUE(sentence.starts_with(hint + "\n  (")) << sentence;
  ASSERT_TRUE(sentence.ends_with(")")) << sentence;
  EXPECT_GT(sentence.size(), hint.size() + 5);

  auto empty = kuvo::parse_shelf("", "https://h/s.yaml");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with(hint + "\n  (")) << empty.error();
}

// The cases outline the rule. A name starts with a small letter or digit and uses only small
// letters, digits, ".", "_" and "-". It ends in a lowercase ".yaml" or ".yml". Its part before
// ".yaml" may be 60 characters but not 61, and a slash, a space or a non-ASCII character fails it.
TEST(ShelfRecipeName, FollowsTheNamingRule) {
  struct Case {
    std::string name;
    bool passes;
  };
  const std::vector<Case> cases{
      {"a.yaml", true},       {"a.b.yaml", true},         {"0-x.yml", true},
      {"a_b-c.9.yaml", true}, {repeated("s", 60) + ".yaml", true},
      {"A.yaml", false},      {".yaml", false},           {"_a.yaml", false},
      {"a..b.yaml", false},   {"a/b.yaml", false},        {"a.YAML", false},
      {"a.json", false},      {"", false},                {".yml", false},
      {"-a.yaml", false},     {"a b.yaml", false},        {repeated("s", 61) + ".yaml", false},
      {"a.yaml.yml", true},   {"\xc3\xa9.yaml", false},   {"a..yaml", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kuvo::is_shelf_recipe_name(c.name), c.passes) << c.name;
  }
}

// Returns the position of the last match as an optional. Both no match and an empty text give
// nullopt, never a sentinel position.
TEST(RfindChar, GivesTheLastPositionOrNone) {
  EXPECT_EQ(kuvo::rfind_char("a/b/c", '/'), 3u);
  EXPECT_EQ(kuvo::rfind_char("/", '/'), 0u);
  EXPECT_EQ(kuvo::rfind_char("abc", '/'), std::nullopt);
  EXPECT_EQ(kuvo::rfind_char("", '/'), std::nullopt);
}

TEST(ShelfList, PathIsShelvesInTheDataFolder) {
  EXPECT_EQ(kuvo::shelf_list_path("/data/k"), fs::path("/data/k/shelves"));
}

// A data folder without a "shelves" file, or one that does not exist, gives a list holding only
// the own shelf's address.
TEST(ShelfList, MissingFileGivesTheOwnShelf) {
  TempDir data;
  const std::vector<std::string> own{std::string(kuvo::addresses::own_shelf)};
  EXPECT_EQ(kuvo::read_shelf_list(data.path()), own);
  EXPECT_EQ(kuvo::read_shelf_list(data / "not-there"), own);
}

// A file that exists but has no usable line gives an empty list, unlike a missing file. Junk,
// blank and "#" lines are all dropped, not reported.
TEST(ShelfList, EmptyFileGivesNoShelf) {
  TempDir data;
  kuvo::test::write_file(data / "shelves", "");
  EXPECT_TRUE(kuvo::read_shelf_list(data.path()).empty());
  kuvo::test::write_file(data / "shelves", "junk\n\n# note\n");
  EXPECT_TRUE(kuvo::read_shelf_list(data.path()).empty());
}

TEST(ShelfList, LinesAreTrimmedCheckedAndDuplicatesKept) {
  TempDir data;
  kuvo::test::write_file(data / "shelves",
                         " https://host/a.yaml \njunk\nhttps://host/a.yaml\r\n"
                         "http://127.0.0.1:8/s.yaml\nhttp://example.com/s.yaml\n"
                         "https://last/no-line-feed.yaml");
  const std::vector<std::string> expected{"https://host/a.yaml", "https://host/a.yaml",
                                          "http://127.0.0.1:8/s.yaml",
                                          "https://last/no-line-feed.yaml"};
  EXPECT_EQ(kuvo::read_shelf_list(data.path()), expected);
}

// Every failure to read falls back like a missing file. One invalid UTF-8 line discards the whole
// file, not just that line. A folder in the file's place is handled the same way, and so is a
// FIFO. Opening a FIFO for reading normally blocks until a writer appears, and this test would
// hang if the reader waited.
TEST(ShelfList, UnreadableFileGivesTheOwnShelf) {
  const std::vector<std::string> own{std::string(kuvo::addresses::own_shelf)};
  {
    TempDir data;  // not UTF-8
    kuvo::test::write_file(data / "shelves", "https://host/a.yaml\n\xff\n");
    EXPECT_EQ(kuvo::read_shelf_list(data.path()), own);
  }
  {
    TempDir data;  // a folder in its place
    fs::create_directory(data / "shelves");
    EXPECT_EQ(kuvo::read_shelf_list(data.path()), own);
  }
  {
    TempDir data;  // a pipe in its place is not waited on
    ASSERT_EQ(::mkfifo((data / "shelves").c_str(), 0600), 0);
    EXPECT_EQ(kuvo::read_shelf_list(data.path()), own);
  }
}

// `base` is the own shelf's address up to and including its last slash. Only a valid recipe name
// directly in that folder passes. The shelf address itself, the bare folder, a subfolder, a
// capital letter, another host and a plain-http address are all refused.
TEST(OwnShelfRecipe, OnlyFilesDirectlyBesideTheOwnShelf) {
  const std::string own(kuvo::addresses::own_shelf);
  const std::string base = own.substr(0, own.rfind('/') + 1);
  EXPECT_FALSE(kuvo::own_shelf_recipe(own));
  EXPECT_TRUE(kuvo::own_shelf_recipe(base + "whoami.yaml"));
  EXPECT_TRUE(kuvo::own_shelf_recipe(base + "a.b.yml"));
  EXPECT_FALSE(kuvo::own_shelf_recipe(base + "sub/whoami.yaml"));
  EXPECT_FALSE(kuvo::own_shelf_recipe(base + "Whoami.yaml"));
  EXPECT_FALSE(kuvo::own_shelf_recipe(base));
  EXPECT_FALSE(kuvo::own_shelf_recipe("https://elsewhere.example/shelf/whoami.yaml"));
  EXPECT_FALSE(kuvo::own_shelf_recipe("http://kuvo.veltmar.ai/shelf/whoami.yaml"));
}

}  // namespace
