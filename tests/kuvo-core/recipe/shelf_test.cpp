/*
 * Tests the shelf module: parsing a shelf text into a name and recipe entries whose addresses lie
 * beside the shelf, the rules for names and listed file names, reading and writing the data
 * folder's list of shelf addresses, refusing any change to a list that cannot be read, and
 * fetching shelves and their recipes with curl from a local HTTP server. The helpers at the top
 * build shelf texts and the exact sentences the code must give, so each refusal is compared whole
 * and any change of wording shows up. File tests work in a fresh TempDir each. The fetch tests
 * share a fixture that first writes the list, then loads the recipes, then fetches.
 */
#include "kuvo/shelf.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "kuvo/addresses.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/utf8.hpp"
#include "kuvo/yaml.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::Shelf;
using kuvo::ShelfEntry;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::RecipeText;
using kuvo::test::TempDir;

// The exact text shelf_hint must return. Several refusals are this text alone, and others append a
// newline and a bracketed detail to it, so it carries no trailing newline.
const std::string hint =
    "This is not a shelf. A shelf is a short list:\n"
    "  shelf: 1\n"
    "  name: <what it is>\n"
    "  recipes:\n"
    "    - <file name>.yaml";
// One sentence covers every refused name except one holding an invisible character: a missing,
// empty, too long or non-scalar name, or one with a tab, a control character or a separator.
const std::string name_sentence = "A shelf has a \"name\" of up to 60 characters.";
std::string invisible_sentence(const std::string& shown) {
  return "A shelf's \"name\" holds " + shown +
         ", an invisible character that reorders or hides text. Write the name without it.";
}

// The name is quoted exactly as listed. For an entry that is a mapping or a list rather than a
// string, the tests pass "", so the sentence opens with a pair of empty quotes.
std::string file_name_sentence(const std::string& name) {
  return "\"" + name +
         "\" is not a file name a shelf can list. A recipe lies next to the shelf's list and is "
         "named with small letters, digits, \".\", \"_\" and \"-\", ending in \".yaml\".";
}

// Joins piece times times; zero times gives "". repeated("n", 61) builds a name one character over
// the limit of 60.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A shelf text with the given name and list lines.
std::string shelf_text(const std::string& name, const std::vector<std::string>& files) {
  // The name goes in raw after "name: ", so a caller must add YAML quotes for leading spaces or
  // escapes, as the "\"  Spaced  \"" and "\"a\\tb\"" cases do. Each file becomes a list item
  // indented by two spaces.
  std::string text = "shelf: 1\nname: " + name + "\nrecipes:\n";
  for (const std::string& file : files) text += "  - " + file + "\n";
  return text;
}

// Gives r0.yaml up to r<count-1>.yaml. All of them pass the naming rule and all differ, so only
// the count can make a shelf fail; 50 gives r0 to r49.
std::vector<std::string> numbered_files(std::size_t count) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) files.push_back("r" + std::to_string(i) + ".yaml");
  return files;
}

// The size check catches a change to the text, such as an added newline, even in a build where the
// two strings still compare alike by accident.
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

// With no '/' the base is the whole address, so "noslash" plus "a.yaml" gives "noslasha.yaml". An
// address ending in '/' is its own base, and "" gives "".
TEST(ParseShelf, BaseOfAnAddressWithoutSlashIsTheWholeAddress) {
  auto shelf = kuvo::parse_shelf(shelf_text("Lab", {"a.yaml"}), "noslash");
  ASSERT_TRUE(shelf.has_value()) << shelf.error();
  EXPECT_EQ(shelf->entries.at(0).address, "noslasha.yaml");
  EXPECT_EQ(kuvo::shelf_base_address("https://host/"), "https://host/");
  EXPECT_EQ(kuvo::shelf_base_address(""), "");
}

// The limit counts characters, not bytes: 60 two-byte characters (120 bytes) pass. YAML quotes are
// removed, but the spaces inside them stay, so the name is never trimmed.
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

// Duplicates are judged by the listed name as written, so the two extensions of one stem count as
// two entries.
TEST(ParseShelf, AYamlAndAYmlMayBothBeListed) {
  auto shelf = kuvo::parse_shelf(shelf_text("Lab", {"a.yaml", "a.yml"}), "https://h/s.yaml");
  ASSERT_TRUE(shelf.has_value()) << shelf.error();
  EXPECT_EQ(shelf->entries.size(), 2u);
}

// A row for the refusal table: label becomes the test's name through the lambda at the end of
// INSTANTIATE_TEST_SUITE_P, text is the shelf text, and sentence is the whole expected error.
struct RefusedShelf {
  const char* label;
  std::string text;
  std::string sentence;
};

class ParseShelfRefuses : public testing::TestWithParam<RefusedShelf> {};

// Every row is parsed against the same shelf address and must fail with exactly its sentence.
TEST_P(ParseShelfRefuses, WithItsSentence) {
  auto shelf = kuvo::parse_shelf(GetParam().text, "https://host/s/list.yaml");
  ASSERT_FALSE(shelf.has_value());
  EXPECT_EQ(shelf.error(), GetParam().sentence);
}

// The rows fix which check wins: an unknown key is named even before a wrong format
// (ExtraKeyBeforeFormat), an empty format is shown as "format .", an invisible character is named
// over a name that is also too long, and the first bad entry is named even after a good one. A
// root list and a missing, empty or mapping "recipes" each give the bare hint, while 51 entries
// give their count.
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
        RefusedShelf{"NameWithLineSeparator", shelf_text("Lab\xe2\x80\xa8" "Kuvo picks", {"a.yaml"}), name_sentence},
        RefusedShelf{"NameWithParagraphSeparator", shelf_text("Lab\xe2\x80\xa9", {"a.yaml"}), name_sentence},
        RefusedShelf{"NameIsMapping", "shelf: 1\nname:\n  x: y\nrecipes:\n  - a.yaml\n",
                     name_sentence},
        // Not seen, but shown as "Lab" and turning the rest of its line around.
        RefusedShelf{"NameWithRightToLeftOverride", shelf_text("\xe2\x80\xae" "baL", {"a.yaml"}),
                     invisible_sentence("\\u202e")},
        RefusedShelf{"NameWithZeroWidthSpace", shelf_text("La\xe2\x80\x8b" "b", {"a.yaml"}),
                     invisible_sentence("\\u200b")},
        RefusedShelf{"NameWithIsolateAndTooLong",
                     shelf_text(repeated("n", 61) + "\xe2\x81\xa8", {"a.yaml"}),
                     invisible_sentence("\\u2068")},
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

// The reader itself rejects each of these texts (tab indentation, empty text, a flow list, a
// repeated key). The shelf error is then the hint plus the reader's own message in brackets on an
// indented line, so the expected text is taken from parse_yaml rather than written out.
TEST(ParseShelf, AReaderErrorFollowsTheHintInBrackets) {
  for (const std::string text : {"shelf: 1\n\tname: x\n", "", "shelf: [1]\n", "a: 1\na: 2\n"}) {
    auto reader = kuvo::parse_yaml(text);
    ASSERT_FALSE(reader.has_value()) << text;
    auto shelf = kuvo::parse_shelf(text, "https://h/s.yaml");
    ASSERT_FALSE(shelf.has_value());
    EXPECT_EQ(shelf.error(), hint + "\n  (" + reader.error() + ")");
  }
}

// Each row is a name and whether it passes. They show that the first character must be a small
// letter or a digit, that the part before the extension may have up to 60 characters, and that
// capitals, spaces, slashes and non-ASCII bytes fail. "a..b.yaml" fails while "a..yaml" and
// "a.yaml.yml" pass, and any rewrite of the rule must keep that.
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
  // Streaming the name in makes a failing row say which name it was.
  for (const Case& c : cases) {
    EXPECT_EQ(kuvo::is_shelf_recipe_name(c.name), c.passes) << c.name;
  }
}

// Returns the index of the last match as an optional: 3 for "a/b/c", and nullopt when the
// character is absent or the text is empty.
TEST(RfindChar, GivesTheLastPositionOrNone) {
  EXPECT_EQ(kuvo::rfind_char("a/b/c", '/'), 3u);
  EXPECT_EQ(kuvo::rfind_char("/", '/'), 0u);
  EXPECT_EQ(kuvo::rfind_char("abc", '/'), std::nullopt);
  EXPECT_EQ(kuvo::rfind_char("", '/'), std::nullopt);
}

// The list is a file named "shelves" directly inside the data folder.
TEST(ShelfList, PathIsShelvesInTheDataFolder) {
  EXPECT_EQ(kuvo::shelf_list_path("/data/k"), fs::path("/data/k/shelves"));
}

// With no file, or no data folder at all, the list is the single own shelf address, not an empty
// list.
TEST(ShelfList, MissingFileGivesTheOwnShelf) {
  TempDir data;
  const std::vector<std::string> own{std::string(kuvo::addresses::own_shelf)};
  EXPECT_EQ(kuvo::read_shelf_list(data.path()), own);
  EXPECT_EQ(kuvo::read_shelf_list(data / "not-there"), own);
}

// An existing file is taken at its word, even when empty. Lines that are not accepted addresses
// (junk, blank lines, "# note") are dropped, so a file holding only such lines also means no
// shelves, not the default.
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

// A file that is there but unusable gives the own shelf, never a partial list. One bad byte
// discards even the valid first line.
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
    // If the file were opened in a way that waits for a writer, this call would hang the test.
    TempDir data;  // a pipe in its place is not waited on
    ASSERT_EQ(::mkfifo((data / "shelves").c_str(), 0600), 0);
    EXPECT_EQ(kuvo::read_shelf_list(data.path()), own);
  }
  {
    // resize pads the 20-byte first line with newlines up to exactly largest_shelf_list bytes. The
    // blank lines are dropped, so the list is one address, and one byte more tips it into the
    // fallback.
    TempDir data;  // the largest list is read; one byte more is not
    std::string text = "https://host/a.yaml\n";
    text.resize(kuvo::largest_shelf_list, '\n');
    kuvo::test::write_file(data / "shelves", text);
    EXPECT_EQ(kuvo::read_shelf_list(data.path()), std::vector<std::string>{"https://host/a.yaml"});
    kuvo::test::write_file(data / "shelves", text + "\n");
    EXPECT_EQ(kuvo::read_shelf_list(data.path()), own);
  }
}

// True only for a name that passes the naming rule and lies directly in the own shelf's folder;
// base is computed the same way shelf_base_address does it. The own shelf address itself, the bare
// folder, a sub-folder, a capital, another host and a plain-http address all give false.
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

// Each address is followed by '\n', in the given order with repeats kept. An empty list writes an
// empty file, which reads back as no shelves rather than the default.
TEST(WriteShelfList, OneAddressPerLineInTheGivenOrder) {
  TempDir data;
  ASSERT_TRUE(kuvo::write_shelf_list(data.path(), {"https://b/s.yaml", "https://a/s.yaml",
                                                   "https://b/s.yaml"}));
  EXPECT_EQ(kuvo::test::read_file(data / "shelves"),
            "https://b/s.yaml\nhttps://a/s.yaml\nhttps://b/s.yaml\n");
  ASSERT_TRUE(kuvo::write_shelf_list(data.path(), {}));
  EXPECT_EQ(kuvo::test::read_file(data / "shelves"), "");
  EXPECT_TRUE(kuvo::read_shelf_list(data.path()).empty());
}

// Missing parents of the data folder are created on the way.
TEST(WriteShelfList, MakesTheDataFolderAndItsParents) {
  TempDir root;
  const fs::path data = root / "a" / "b" / "data";
  ASSERT_TRUE(kuvo::write_shelf_list(data, {"https://h/s.yaml"}));
  EXPECT_EQ(kuvo::read_shelf_list(data), std::vector<std::string>{"https://h/s.yaml"});
}

// The hard link shows the old inode is untouched, so the list is written to a new file that then
// takes the old name.
TEST(WriteShelfList, ReplacesTheFileWholeInsteadOfRewritingIt) {
  TempDir data;
  kuvo::test::write_file(data / "shelves", "https://old/s.yaml\n");
  // A second name of the old file keeps the old text when the list takes a new file's
  // place; a write into the old file would change both names.
  fs::create_hard_link(data / "shelves", data / "old-link");
  ASSERT_TRUE(kuvo::write_shelf_list(data.path(), {"https://new/s.yaml"}));
  EXPECT_EQ(kuvo::test::read_file(data / "shelves"), "https://new/s.yaml\n");
  EXPECT_EQ(kuvo::test::read_file(data / "old-link"), "https://old/s.yaml\n");
  // No temporary file is left.
  EXPECT_EQ(kuvo::test::names_in(data.path()), (std::vector<std::string>{"old-link", "shelves"}));
}

// The error has a fixed opening followed by the system's text and error number; a plain file used
// as a folder gives "Not a directory (os error 20)".
TEST(WriteShelfList, FailureIsOneSentenceWithTheSystemText) {
  TempDir root;
  kuvo::test::write_file(root / "file", "x");
  auto blocked = kuvo::write_shelf_list(root / "file" / "data", {"https://h/s.yaml"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "The list of shelves could not be written: Not a directory (os error 20)");

  // For a folder at the list's place only the opening is checked, and the folder must still be
  // there afterwards.
  TempDir data;
  fs::create_directory(data / "shelves");
  auto folder = kuvo::write_shelf_list(data.path(), {"https://h/s.yaml"});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("The list of shelves could not be written: "))
      << folder.error();
  EXPECT_TRUE(fs::is_directory(data / "shelves"));
}

// ---------------------------------------------------------------------------------------
// change_shelf_list on a list that is there but cannot be read.

std::string not_changed(const fs::path& data, const std::string& why) {
  // Builds the refusal for a list that cannot be read: a fixed opening, the list's full path, why
  // (which starts with a space and ends with a period), then the advice. A why of " is not a
  // regular file." gives ".../shelves is not a regular file. Mend that file ...".
  return "The list of shelves was not changed: " + (data / "shelves").string() + why +
         " Mend that file (one shelf address a line) or move it away, then try again.";
}

// An address absent from every list these tests make; with forget_own, each broken list faces both
// kinds of change, including removal of the default's own entry.
const kuvo::ShelfChange add_one{kuvo::ShelfChangeKind::Add, "https://new/s.yaml"};
const kuvo::ShelfChange forget_own{kuvo::ShelfChangeKind::Forget,
                                   std::string(kuvo::addresses::own_shelf)};

// What lies at the list's place, to tell afterwards that it was left as it was: the
// kind of entry, its inode, and its bytes or its link's target.
std::string entry_at(const fs::path& path) {
  // lstat describes a link itself rather than its target, and gives "nothing" when no entry is
  // there. Mode and inode reveal a change of type or a replacement by a new file even when the
  // bytes are the same, and a folder contributes only these two.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "nothing";
  std::string seen = std::to_string(info.st_mode) + " " + std::to_string(info.st_ino) + " ";
  if (S_ISLNK(info.st_mode)) return seen + fs::read_symlink(path).string();
  if (S_ISREG(info.st_mode)) return seen + kuvo::test::read_file(path);
  return seen;
}

// read_shelf_list falls back to the own shelf for such files. A change must instead be refused
// with the exact sentence, leaving the entry as it was and no other name in the data folder.
TEST(ChangeShelfList, AListThatCannotBeReadIsNeverWrittenOver) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"one byte of Latin-1 in a comment",
       [](const fs::path& data) {
         kuvo::test::write_file(data / "shelves", "https://lab/s.yaml\n# Caf\xe9 course\n");
       },
       " is not UTF-8 text."},
      {"a folder in its place",
       [](const fs::path& data) { kuvo::test::write_file(data / "shelves" / "kept", "x"); },
       " is not a regular file."},
      {"a link to a disk that is not there",
       [](const fs::path& data) { fs::create_symlink("/nonexistent/kuvo/shelves", data / "shelves"); },
       " could not be read: " + kuvo::os_error_text(ENOENT) + "."},
  };
  for (const Case& c : cases) {
    for (const kuvo::ShelfChange& change : {add_one, forget_own}) {
      TempDir data;
      c.make(data.path());
      const std::string before = entry_at(data / "shelves");
      const auto changed = kuvo::change_shelf_list(data.path(), change);
      ASSERT_FALSE(changed) << c.name;
      EXPECT_EQ(changed.error(), not_changed(data.path(), c.why)) << c.name;
      EXPECT_EQ(entry_at(data / "shelves"), before) << c.name;
      // No temporary file is left either.
      EXPECT_EQ(kuvo::test::names_in(data.path()), std::vector<std::string>{"shelves"}) << c.name;
    }
  }
}

TEST(ChangeShelfList, AListItsUserMayNotReadIsNeverWrittenOver) {
  // Root reads every file, so as root the change runs in a child that has become
  // another user: the owner of the data folder, who may not read the list in it.
  constexpr uid_t other = 65534;
  // The list is first made readable so that its bytes can be recorded, then set to mode 0 so that
  // its owner cannot read it.
  TempDir root;
  const fs::path data = root / "data";
  kuvo::test::write_file(data / "shelves", "https://lab/s.yaml\n");
  ASSERT_EQ(::chmod((data / "shelves").c_str(), 0600), 0);
  const std::string before = entry_at(data / "shelves");
  ASSERT_EQ(::chmod((data / "shelves").c_str(), 0), 0);
  const bool as_root = ::geteuid() == 0;
  // As root, the root folder becomes enterable by others and the data folder passes to the other
  // user, who could then write there; the refusal must therefore come from the read, as the EACCES
  // sentence expects.
  if (as_root) {
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(data.c_str(), other, other), 0);
  }
  for (const kuvo::ShelfChange& change : {add_one, forget_own}) {
    std::string error;
    if (!as_root) {
      const auto changed = kuvo::change_shelf_list(data, change);
      error = changed ? "changed" : changed.error();
    } else {
      // The pipe carries the child's answer back, since the child's own assertions would not reach
      // the parent's results.
      int pipe_ends[2];
      ASSERT_EQ(::pipe(pipe_ends), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(pipe_ends[0]);
        // The group is dropped before the user, because after setuid the child could no longer
        // call setgid. Exit 2 marks a failed switch, and _exit skips the exit handlers the child
        // copied from the parent.
        if (::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(2);
        const auto changed = kuvo::change_shelf_list(data, change);
        const std::string said = changed ? "changed" : changed.error();
        (void)!::write(pipe_ends[1], said.data(), said.size());
        ::_exit(0);
      }
      ::close(pipe_ends[1]);
      // The parent closed its own write end first, so the read reaches end of file once the child
      // exits; otherwise this loop would never end.
      char buffer[1024];
      for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        error.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(pipe_ends[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // Exit status 0 means the child got past the switch of user and wrote its answer.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The mode goes back to 0600 only for the comparison, matching the mode in effect when before
    // was taken, and then returns to 0 for the next change.
    EXPECT_EQ(error, not_changed(data, " could not be read: " + kuvo::os_error_text(EACCES) + "."));
    ASSERT_EQ(::chmod((data / "shelves").c_str(), 0600), 0);
    EXPECT_EQ(entry_at(data / "shelves"), before);
    ASSERT_EQ(::chmod((data / "shelves").c_str(), 0), 0);
    EXPECT_EQ(kuvo::test::names_in(data), std::vector<std::string>{"shelves"});
  }
}

// The largest resident memory this process has had so far, in KiB.
long peak_kib() {
  // Returns 0 if getrusage fails. The value is a high-water mark, so a difference of two readings
  // measures only growth past the earlier peak.
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
#if defined(__APPLE__)
  // ru_maxrss is counted in bytes on Apple systems and in KiB on Linux.
  return usage.ru_maxrss / 1024;
#else
  return usage.ru_maxrss;
#endif
}

// A list of shelves far larger than any (200 MB, sparse here) is read no further than
// the largest list: it gives the own shelf, in little memory, and a change is refused with
// the sentence of a list that cannot be read, leaving the file as it was.
TEST(ChangeShelfList, AHugeListIsNotReadAndNeverWrittenOver) {
  TempDir data;
  const fs::path list = data / "shelves";
  kuvo::test::write_file(list, "https://lab/s.yaml\n");
  // 200 << 20 is 200 MiB; the zeros added past the first line are what make the file far over the
  // largest list.
  fs::resize_file(list, std::uintmax_t{200} << 20);
  struct stat before {};
  ASSERT_EQ(::stat(list.c_str(), &before), 0);
  const long peak_before = peak_kib();

  // Reading gives the own shelf fallback, as for any other unreadable list.
  EXPECT_EQ(kuvo::read_shelf_list(data.path()), std::vector<std::string>{std::string(kuvo::addresses::own_shelf)});
  const kuvo::ShelfChange forget_lab{kuvo::ShelfChangeKind::Forget, "https://lab/s.yaml"};
  for (const kuvo::ShelfChange& change : {add_one, forget_lab}) {
    const auto changed = kuvo::change_shelf_list(data.path(), change);
    ASSERT_FALSE(changed);
    // A list over the size limit gives the EFBIG text in the refusal sentence.
    EXPECT_EQ(changed.error(), not_changed(data.path(), " could not be read: " + kuvo::os_error_text(EFBIG) + "."));
  }
  // Because the peak never falls, growth under 32 MiB shows that neither the read nor the two
  // changes loaded the 200 MiB file.
  EXPECT_LT(peak_kib() - peak_before, 32 * 1024);
  struct stat after {};
  ASSERT_EQ(::stat(list.c_str(), &after), 0);
  // The same inode and size show the file was neither replaced nor truncated.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(kuvo::test::names_in(data.path()), std::vector<std::string>{"shelves"});
}

// The sentence names the limit of 10 and the command that frees a place.
TEST(TooManyShelves, NamesTheLimit) {
  EXPECT_EQ(kuvo::too_many_shelves_sentence(),
            "This Kuvo remembers 10 shelves. Take one out first: kuvo shelf forget <address>");
}

// ---------------------------------------------------------------------------------------
// fetch_shelves, with the real curl against a server on 127.0.0.1.

class FetchShelves : public testing::Test {
 protected:
  // The helper writes the shelf list that fetch_shelves later reads from the data folder.
  void list_shelves(const std::vector<std::string>& addresses) {
    ASSERT_TRUE(kuvo::write_shelf_list(data.path(), addresses));
  }
  // Loads the recipes kept in the data folder, expects none of them to be faulty, and passes them
  // to fetch_shelves with seconds as each fetch's own time, 10 by default.
  std::vector<kuvo::ShelfOutcome> fetch(std::uint64_t seconds = 10) {
    const kuvo::RecipeList list = kuvo::load_recipes(data.path());
    EXPECT_TRUE(list.problems.empty());
    return kuvo::fetch_shelves(runner, data.path(), list.recipes, seconds);
  }
  // The exact error for a 404: the address, a line break, then curl's message indented by four
  // spaces.
  std::string not_found(const std::string& path) {
    return server.address(path) +
           " could not be fetched.\n    It said: curl: (22) The requested URL returned error: 404";
  }

  // Members are built in this order, so the data folder and the server both exist before any test
  // body runs.
  TempDir data;
  HttpServer server;
  kuvo::ProgramRunner runner{true};
};

TEST_F(FetchShelves, NoShelfGivesNothing) {
  list_shelves({});
  EXPECT_TRUE(fetch().empty());
}

TEST_F(FetchShelves, EachOfferIsNewAddedChangedOrAnError) {
  // Kept files: one equal but for its line ends, one with another text, and one whose
  // file is not named after its id, so that the kept "<id>.yaml" cannot be read.
  std::string same = RecipeText{.id = "same", .port = 34001}.text();
  std::string same_crlf;
  for (char c : same) same_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  kuvo::test::write_file(data / "recipes" / "same.yaml", same_crlf);
  kuvo::test::write_file(data / "recipes" / "changed.yaml",
                         RecipeText{.id = "changed", .port = 34002, .name = "Old"}.text());
  kuvo::test::write_file(data / "recipes" / "elsewhere.yaml",
                         RecipeText{.id = "moved", .port = 34003}.text());

  // "fresh" has no kept file, so its offer is New and its text is the served body unchanged.
  const std::string fresh =
      RecipeText{.id = "fresh", .port = 34004, .name = "Fresh", .category = "Notes"}.text();
  // Seven entries cover each outcome: new, added, changed, changed because the kept "<id>.yaml" is
  // missing, a built-in id, a 404, and port 34001 used again.
  server.serve("/s/list.yaml",
               HttpReply::with_body("shelf: 1\nname: Lab\nrecipes:\n  - fresh.yaml\n"
                                    "  - same.yaml\n  - changed.yml\n  - moved.yaml\n"
                                    "  - n8n.yaml\n  - missing.yaml\n  - port.yaml\n"));
  server.serve("/s/fresh.yaml", HttpReply::with_body(fresh));
  server.serve("/s/same.yaml", HttpReply::with_body(same));
  server.serve("/s/changed.yml",
               HttpReply::with_body(RecipeText{.id = "changed", .port = 34002, .name = "New"}.text()));
  server.serve("/s/moved.yaml", HttpReply::with_body(RecipeText{.id = "moved", .port = 34003}.text()));
  server.serve("/s/n8n.yaml", HttpReply::with_body(RecipeText{.id = "n8n", .port = 34005}.text()));
  server.serve("/s/port.yaml", HttpReply::with_body(RecipeText{.id = "clash", .port = 34001}.text()));
  list_shelves({server.address("/s/list.yaml")});

  const auto outcomes = fetch();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].address, server.address("/s/list.yaml"));
  ASSERT_TRUE(outcomes[0].result) << outcomes[0].result.error();
  EXPECT_EQ(outcomes[0].result->name, "Lab");
  const auto& offers = outcomes[0].result->offers;
  // Offers follow the shelf's order, and each carries its listed name and the address beside the
  // list.
  ASSERT_EQ(offers.size(), 7u);

  const std::vector<std::string> files{"fresh.yaml", "same.yaml",    "changed.yml", "moved.yaml",
                                       "n8n.yaml",   "missing.yaml", "port.yaml"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(offers[i].entry.file_name, files[i]);
    EXPECT_EQ(offers[i].entry.address, server.address("/s/" + files[i]));
  }
  ASSERT_TRUE(offers[0].result);
  EXPECT_EQ(offers[0].result->state, kuvo::OfferState::New);
  EXPECT_EQ(offers[0].result->text, fresh);
  EXPECT_EQ(offers[0].result->vetted.recipe.name, "Fresh");
  EXPECT_FALSE(offers[0].result->vetted.replaces);
  ASSERT_TRUE(offers[1].result);
  EXPECT_EQ(offers[1].result->state, kuvo::OfferState::Added);
  EXPECT_TRUE(offers[1].result->vetted.replaces);
  ASSERT_TRUE(offers[2].result);
  EXPECT_EQ(offers[2].result->state, kuvo::OfferState::Changed);
  ASSERT_TRUE(offers[3].result);
  EXPECT_EQ(offers[3].result->state, kuvo::OfferState::Changed);
  ASSERT_FALSE(offers[4].result);
  EXPECT_EQ(offers[4].result.error(),
            "The id \"n8n\" belongs to n8n, which is built in. Choose another id.");
  ASSERT_FALSE(offers[5].result);
  EXPECT_EQ(offers[5].result.error(), not_found("/s/missing.yaml"));
  ASSERT_FALSE(offers[6].result);
  EXPECT_EQ(offers[6].result.error(), "Port 34001 is the port of Whoami. Choose another one.");
}

TEST_F(FetchShelves, AKeptFileThatIsNotAFileCountsAsChangedWithoutWaiting) {
  // The list holds an added recipe "pipe" whose kept file is a named pipe that nobody
  // writes to: reading it would wait for ever.
  std::vector<kuvo::Recipe> recipes = kuvo::builtin_recipes();
  auto added = kuvo::parse_recipe(RecipeText{.id = "pipe", .port = 34020}.text());
  ASSERT_TRUE(added) << added.error();
  recipes.push_back(*added);
  fs::create_directories(data / "recipes");
  ASSERT_EQ(::mkfifo((data / "recipes" / "pipe.yaml").c_str(), 0600), 0);

  server.serve("/s.yaml", HttpReply::with_body("shelf: 1\nname: Lab\nrecipes:\n  - pipe.yaml\n"));
  server.serve("/pipe.yaml", HttpReply::with_body(RecipeText{.id = "pipe", .port = 34020}.text()));
  list_shelves({server.address("/s.yaml")});
  const auto outcomes = kuvo::fetch_shelves(runner, data.path(), recipes, 10);
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].result);
  ASSERT_TRUE(outcomes[0].result->offers.at(0).result);
  EXPECT_EQ(outcomes[0].result->offers[0].result->state, kuvo::OfferState::Changed);
}

// Four listed shelves: a 404, a wrong format and one good shelf listed twice. Each failure becomes
// an error outcome in its own place, and the shelves after it are still fetched.
TEST_F(FetchShelves, ShelvesThatFailDoNotStopTheOthers) {
  server.serve("/good.yaml",
               HttpReply::with_body("shelf: 1\nname: Lab\nrecipes:\n  - a.yaml\n  - b.yml\n"));
  server.serve("/a.yaml", HttpReply::with_body(RecipeText{.id = "aa", .port = 34010}.text()));
  server.serve("/b.yml", HttpReply::with_body(RecipeText{.id = "bb", .port = 34011}.text()));
  server.serve("/bad.yaml", HttpReply::with_body("shelf: 2\nname: Later\n"));
  list_shelves({server.address("/gone.yaml"), server.address("/bad.yaml"),
                server.address("/good.yaml"), server.address("/good.yaml")});

  const auto outcomes = fetch();
  ASSERT_EQ(outcomes.size(), 4u);
  ASSERT_FALSE(outcomes[0].result);
  EXPECT_EQ(outcomes[0].result.error(), not_found("/gone.yaml"));
  ASSERT_FALSE(outcomes[1].result);
  EXPECT_EQ(outcomes[1].result.error(),
            "This Kuvo reads shelves of format 1; this one says format 2.");
  for (std::size_t i : {2u, 3u}) {
    ASSERT_TRUE(outcomes[i].result) << outcomes[i].result.error();
    ASSERT_EQ(outcomes[i].result->offers.size(), 2u);
    EXPECT_EQ(outcomes[i].result->offers[1].result->vetted.recipe.id, "bb");
  }
  // Every shelf and recipe is fetched afresh, also the second time a shelf is listed.
  EXPECT_EQ(server.requests("/good.yaml"), 2u);
  EXPECT_EQ(server.requests("/a.yaml"), 2u);
}

// Recipes that each trickle for most of their fetch's time would hold the reader of a
// long shelf for many minutes: a shelf with all its recipes gets one time in all, each
// fetch gets what is left of it, and the recipes that did not fit say so. The next shelf
// has a time of its own.
TEST_F(FetchShelves, AShelfAndItsRecipesEndWithinTheirTime) {
  const std::string slow = RecipeText{.id = "slow", .port = 34031}.text();
  server.serve("/s/list.yaml", HttpReply::with_body("shelf: 1\nname: Lab\nrecipes:\n  - a.yaml\n"
                                                    "  - slow.yaml\n  - c.yaml\n"));
  server.serve("/s/a.yaml", HttpReply::with_body(RecipeText{.id = "aa", .port = 34030}.text()));
  // Whole after 6 s, well within its own time-out of 10 s.
  server.serve("/s/slow.yaml",
               HttpReply::with_body(slow).slowly(std::chrono::milliseconds(100), slow.size() / 60 + 1));
  server.serve("/s/c.yaml", HttpReply::with_body(RecipeText{.id = "cc", .port = 34032}.text()));
  server.serve("/t/list.yaml", HttpReply::with_body("shelf: 1\nname: Next\nrecipes:\n  - d.yaml\n"));
  server.serve("/t/d.yaml", HttpReply::with_body(RecipeText{.id = "dd", .port = 34033}.text()));
  list_shelves({server.address("/s/list.yaml"), server.address("/t/list.yaml")});

  const kuvo::RecipeList list = kuvo::load_recipes(data.path());
  const auto started = std::chrono::steady_clock::now();
  // The last argument, 2, is the whole shelf's time in seconds, as the too_long sentence states,
  // while 10 stays each fetch's own time. A total under 3.5 s shows the first shelf stopped at its
  // 2 s and the second ran on a time of its own.
  const auto outcomes = kuvo::fetch_shelves(runner, data.path(), list.recipes, 10, 0, 2);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(3'500));

  // The sentence given for a recipe the shelf had no time left to fetch.
  const auto too_long = [&](const std::string& path) {
    return server.address(path) +
           " was not fetched: the shelf and its recipes took more than 2 seconds in all. Try "
           "again later.";
  };
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(outcomes[0].result) << outcomes[0].result.error();
  const auto& offers = outcomes[0].result->offers;
  ASSERT_EQ(offers.size(), 3u);
  ASSERT_TRUE(offers[0].result) << offers[0].result.error();
  EXPECT_EQ(offers[0].result->vetted.recipe.id, "aa");
  // The slow recipe is cut off when the shelf's time runs out, even though its own 10 s would
  // allow it.
  ASSERT_FALSE(offers[1].result);
  EXPECT_EQ(offers[1].result.error(), too_long("/s/slow.yaml"));
  ASSERT_FALSE(offers[2].result);
  EXPECT_EQ(offers[2].result.error(), too_long("/s/c.yaml"));
  // Zero requests show that recipes after the deadline are never started.
  EXPECT_EQ(server.requests("/s/c.yaml"), 0u);

  ASSERT_TRUE(outcomes[1].result) << outcomes[1].result.error();
  ASSERT_EQ(outcomes[1].result->offers.size(), 1u);
  ASSERT_TRUE(outcomes[1].result->offers[0].result) << outcomes[1].result->offers[0].result.error();
  EXPECT_EQ(outcomes[1].result->offers[0].result->vetted.recipe.id, "dd");
}

TEST_F(FetchShelves, AHangingRecipeDoesNotHideTheOthers) {
  std::string shelf = "shelf: 1\nname: Fifty\nrecipes:\n";
  // 50 recipes, the most a shelf may list, each with its own id and port from 34100 up, except r7,
  // whose reply never comes.
  for (int i = 0; i < 50; ++i) {
    const std::string file = "r" + std::to_string(i) + ".yaml";
    shelf += "  - " + file + "\n";
    if (i == 7) {
      server.serve("/" + file, HttpReply::silent());
    } else {
      const auto port = static_cast<std::uint16_t>(34100 + i);
      server.serve("/" + file,
                   HttpReply::with_body(RecipeText{.id = "r" + std::to_string(i), .port = port}.text()));
    }
  }
  server.serve("/fifty.yaml", HttpReply::with_body(shelf));
  list_shelves({server.address("/fifty.yaml")});

  const auto started = std::chrono::steady_clock::now();
  // Each fetch gets 2 s here, so one silent recipe costs at most that.
  const auto outcomes = fetch(2);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(20));

  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].result) << outcomes[0].result.error();
  const auto& offers = outcomes[0].result->offers;
  ASSERT_EQ(offers.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    const auto& offer = offers[static_cast<std::size_t>(i)];
    EXPECT_EQ(offer.entry.file_name, "r" + std::to_string(i) + ".yaml");
    if (i == 7) {
      ASSERT_FALSE(offer.result);
      EXPECT_EQ(offer.result.error(),
                server.address("/r7.yaml") + " could not be fetched (no answer in time).");
    } else {
      ASSERT_TRUE(offer.result) << offer.result.error();
      EXPECT_EQ(offer.result->vetted.recipe.id, "r" + std::to_string(i));
      EXPECT_EQ(offer.result->state, kuvo::OfferState::New);
    }
    // Exactly one request each shows that a fetch is not retried and no entry is skipped.
    EXPECT_EQ(server.requests("/" + offer.entry.file_name), 1u);
  }
}

}  // namespace
