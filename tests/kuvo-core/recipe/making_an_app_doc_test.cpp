// The guide for recipe authors must stay true: its complete examples are read by the
// recipe reader, fit beside the built-in apps, and give what the guide says they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/recipe_folder.hpp"
#include "recipe/recipe_checks.hpp"
#include "test_support.hpp"

namespace {

// Reads the guide from the source tree afresh at each call, so each test sees the file as it is on
// disk.
std::string guide() { return kuvo::test::read_file(std::string(KUVO_SOURCE_DIR) + "/docs/making-an-app.md"); }

// The fenced blocks of the guide that follow an opening line of exactly `fence`.
std::vector<std::string> blocks(const std::string& text, const std::string& fence) {
  std::vector<std::string> found;
  std::size_t at = 0;
  // The fence must stand on a line of its own, after a newline, so a fence on the guide's very
  // first line is not found.
  const std::string open = "\n" + fence + "\n";
  while ((at = text.find(open, at)) != std::string::npos) {
    const std::size_t start = at + open.size();
    // Searching from the newline that ends the opening line lets an empty block, closed right
    // after it, be found too.
    const std::size_t end = text.find("\n```\n", start - 1);
    if (end == std::string::npos) break;
    // The block keeps its last newline: in "\n```yaml\na: 1\n```\n" start is 9, end is 13, and the
    // block is "a: 1\n".
    found.push_back(text.substr(start, end + 1 - start));
    at = end;
  }
  return found;
}

std::vector<std::string> complete_examples() {
  std::vector<std::string> examples;
  for (const std::string& block : blocks(guide(), "```yaml")) {
    // Only blocks with a top-level x-kuvo key whose first field is format count as complete
    // examples; the leading newline skips a block that begins with x-kuvo.
    if (block.find("\nx-kuvo:\n  format:") != std::string::npos) examples.push_back(block);
  }
  return examples;
}

TEST(MakingAnAppGuide, CompleteExamplesAreGoodRecipes) {
  const auto examples = complete_examples();
  ASSERT_EQ(examples.size(), 2U);
  for (const std::string& text : examples) {
    // Vetting is against the built-in recipes alone, so replaces being false means no example
    // reuses a built-in id.
    const auto vetted = kuvo::vet_recipe_text(text, kuvo::builtin_recipes());
    ASSERT_TRUE(vetted.has_value()) << vetted.error() << "\n" << text;
    EXPECT_FALSE(vetted->replaces);
  }
  const kuvo::Recipe jotter = *kuvo::parse_recipe(examples[0]);
  EXPECT_EQ(jotter.format, 1);
  EXPECT_FALSE(jotter.starts_used);
  EXPECT_EQ(jotter.uses, std::vector<std::string>{"ollama"});

  const kuvo::Recipe quill = *kuvo::parse_recipe(examples[1]);
  EXPECT_EQ(quill.format, 2);
  ASSERT_EQ(quill.helpers.size(), 2U);
  EXPECT_EQ(quill.helpers[0].container_name, "vorlet-quill-db");
  EXPECT_FALSE(quill.helpers[0].after_app);
  EXPECT_EQ(quill.helpers[1].container_name, "vorlet-quill-worker");
  EXPECT_TRUE(quill.helpers[1].after_app);
  EXPECT_EQ(kuvo::home_network_name(quill), "vorlet-quill_home");
}

TEST(MakingAnAppGuide, SettingsFileShownIsTheFirstOne) {
  const kuvo::Recipe jotter = *kuvo::parse_recipe(complete_examples().at(0));
  std::string shown;
  for (const std::string& block : blocks(guide(), "```")) {
    // The last block that begins so is the one compared.
    if (block.starts_with("# Settings of Jotter.")) shown = block;
  }
  ASSERT_FALSE(shown.empty());
  const std::string made = "<64 hexadecimal digits>";
  // If the placeholder is missing, find gives npos and replace throws std::out_of_range, ending
  // the test.
  shown.replace(shown.find(made), made.size(), "");
  EXPECT_EQ(shown, jotter.settings_text);
}

// The table of image addresses in the guide.
TEST(MakingAnAppGuide, ImageAddressesAsTheGuideSays) {
  const std::string digest = "@sha256:" + std::string(64, 'a');
  for (const std::string& image : std::vector<std::string>{"docker.io/library/postgres:16.4",
                                                          "ghcr.io/example/notes" + digest,
                                                          "registry.example:5000/team/notes:2.0"}) {
    EXPECT_TRUE(kuvo::check_image_ref(image, "image").has_value()) << image;
  }
  // A missing tag or the tag latest is refused, and a registry port is not taken for a tag.
  for (const char* image :
       {"docker.io/library/postgres", "docker.io/library/postgres:latest", "registry.example:5000/team/notes"}) {
    EXPECT_FALSE(kuvo::check_image_ref(image, "image").has_value()) << image;
  }
}

}  // namespace
