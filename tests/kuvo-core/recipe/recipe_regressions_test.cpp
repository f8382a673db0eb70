// Every input kept beside the fuzz target is read again here: the seed corpus and each
// input that once went wrong. None may crash; the built-in seeds must still pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kuvo/recipe.hpp"
#include "kuvo/yaml.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::read_file;

// Reads each regular file in the folder with both the YAML reader and the recipe reader, and
// returns how many it read. When the YAML reader refuses a text, the recipe reader must refuse it
// with the very same sentence. A file whose name starts with "builtin-" must be read as a whole
// recipe.
std::size_t read_every_file(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read_file(entry.path());
    auto tree = kuvo::parse_yaml(text);
    auto recipe = kuvo::parse_recipe(text);
    if (!tree) {
      EXPECT_FALSE(recipe.has_value()) << entry.path();
      EXPECT_EQ(recipe.error(), tree.error()) << entry.path();
    }
    if (entry.path().filename().string().starts_with("builtin-")) {
      // The message calls error(), but it is built only when the check fails, which is exactly
      // when there is an error to read.
      EXPECT_TRUE(recipe.has_value()) << entry.path() << ": " << recipe.error();
    }
    ++count;
  }
  return count;
}

// KUVO_SOURCE_DIR comes from the build, so the folders are found in the source tree whatever the
// working directory is.
const fs::path fuzz_folder = fs::path(KUVO_SOURCE_DIR) / "tests" / "fuzz";

TEST(RecipeFuzzInputs, SeedCorpusReadsWithoutCrashing) {
  // The lower bounds make an empty or moved folder fail; without them, the loop would pass without
  // reading a single file.
  EXPECT_GE(read_every_file(fuzz_folder / "corpus" / "recipe"), 4u);
}

TEST(RecipeFuzzInputs, RegressionsReadWithoutCrashing) {
  EXPECT_GE(read_every_file(fuzz_folder / "regressions" / "recipe"), 1u);
}

TEST(RecipeFuzzInputs, KnownRegressionsGiveTheirSentences) {
  const fs::path folder = fuzz_folder / "regressions" / "recipe";
  EXPECT_EQ(kuvo::parse_recipe(read_file(folder / "one-byte-too-long.yaml")).error(),
            "The text is longer than 65,536 bytes.");
  EXPECT_EQ(kuvo::parse_yaml(read_file(folder / "unclosed-escape.yaml")).error(),
            "Line 1: the quote is not closed.");
  EXPECT_EQ(kuvo::parse_recipe(read_file(folder / "default-with-line-feed.yaml")).error(),
            "\"GITEA__database__DB_TYPE\": the default of DB is one line of text.");
  EXPECT_TRUE(kuvo::parse_yaml(read_file(folder / "deep-lists.yaml")).has_value());
  EXPECT_TRUE(kuvo::parse_yaml(read_file(folder / "deep-mappings.yaml")).has_value());
  EXPECT_TRUE(kuvo::parse_yaml(read_file(folder / "dashes-only.yaml")).has_value());
}

}  // namespace
