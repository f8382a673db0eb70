// The recipes folder: loading, vetting, adding, origins and forgetting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include "kuvo/apps.hpp"
#include "kuvo/files.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/runner.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using kuvo::test::names_in;
using kuvo::test::read_file;
using kuvo::test::RecipeText;
using kuvo::test::TempDir;
using kuvo::test::write_file;

namespace {

using Strings = std::vector<std::string>;

// A small format-1 recipe with a data volume.
std::string recipe_text(const std::string& id, std::uint16_t port, const std::string& name = "") {
  return RecipeText{.id = id,
                    .port = port,
                    .name = name.empty() ? "App " + id : name,
                    .category = "Tools",
                    .summary = "A test app.",
                    .image = "ghcr.io/example/" + id + ":1.0.0",
                    .inner_port = 8080,
                    .container_name = false}
      .text();
}

// A format-2 recipe whose helper "bar" has the container "vorlet-<id>-bar" and mounts
// the volume "vorlet-<id>-bar-data".
std::string recipe_with_helper(const std::string& id, std::uint16_t port) {
  return RecipeText{.id = id,
                    .port = port,
                    .name = "App " + id,
                    .category = "Tools",
                    .summary = "A test app.",
                    .image = "ghcr.io/example/" + id + ":1.0.0",
                    .inner_port = 8080,
                    .container_name = false,
                    .data_volume = false,
                    .helpers = "  bar:\n"
                               "    image: ghcr.io/example/bar:1.0.0\n"
                               "    volumes:\n"
                               "      - bar:/data\n",
                    .helper_volumes = "  bar:\n    name: vorlet-" + id + "-bar-data\n",
                    .format = 2}
      .text();
}

// A recipe with more to compare than most: the app and three helpers, four containers
// and four volumes.
std::string recipe_with_helpers(const std::string& id, std::uint16_t port) {
  std::string helpers;
  std::string volumes;
  for (const std::string service : {"db", "cache", "worker"}) {
    helpers += "  " + service + ":\n    image: ghcr.io/example/" + service + ":1.0.0\n    volumes:\n      - " +
               service + ":/data\n";
    volumes += "  " + service + ":\n    name: vorlet-" + id + "-" + service + "\n";
  }
  return RecipeText{.id = id,
                    .port = port,
                    .name = "App " + id,
                    .image = "ghcr.io/example/" + id + ":1.0.0",
                    .helpers = helpers,
                    .helper_volumes = volumes,
                    .format = 2}
      .text();
}

Strings ids_of(const std::vector<kuvo::Recipe>& recipes) {
  Strings ids;
  for (const auto& recipe : recipes) ids.push_back(recipe.id);
  return ids;
}

Strings with_builtins(const Strings& added) {
  Strings ids = {"n8n", "gitea", "open-webui", "ollama"};
  ids.insert(ids.end(), added.begin(), added.end());
  return ids;
}

const kuvo::Recipe& find(const std::vector<kuvo::Recipe>& recipes, const std::string& id) {
  for (const auto& recipe : recipes) {
    if (recipe.id == id) return recipe;
  }
  throw std::runtime_error("no recipe " + id);
}

// ---------------------------------------------------------------------------------------

TEST(RecipeFolder, Paths) {
  const fs::path data = "/home/u/.vorlet";
  EXPECT_EQ(kuvo::recipes_folder(data), fs::path("/home/u/.vorlet/recipes"));
  EXPECT_EQ(kuvo::recipe_file_path(data, "notes"), fs::path("/home/u/.vorlet/recipes/notes.yaml"));
  EXPECT_EQ(kuvo::origin_file_path(data, "notes"), fs::path("/home/u/.vorlet/recipes/notes.from"));
}

TEST(RecipeFolder, LineEndsAndFingerprint) {
  EXPECT_EQ(kuvo::normalize_line_ends("a\r\nb\r"), "a\nb\r");
  EXPECT_EQ(kuvo::normalize_line_ends("\r\r\n\n"), "\r\n\n");
  EXPECT_EQ(kuvo::normalize_line_ends(""), "");
  EXPECT_EQ(kuvo::recipe_fingerprint("a\r\nb\n"), kuvo::hash_digits(kuvo::fnv1a_64("a\nb\n")));
  EXPECT_EQ(kuvo::recipe_fingerprint("a\r\nb\n"), kuvo::recipe_fingerprint("a\nb\n"));
  EXPECT_NE(kuvo::recipe_fingerprint("a\rb\n"), kuvo::recipe_fingerprint("a\nb\n"));
  EXPECT_EQ(kuvo::recipe_fingerprint(""), "cbf29ce484222325");
}

TEST(LoadRecipes, NoAddedRecipesGivesTheBuiltinOnes) {
  TempDir dir;
  const auto check = [](const fs::path& data) {
    const kuvo::RecipeList list = kuvo::load_recipes(data);
    EXPECT_EQ(ids_of(list.recipes), with_builtins({})) << data;
    EXPECT_TRUE(list.problems.empty()) << data;
    for (const auto& recipe : list.recipes) EXPECT_TRUE(recipe.builtin);
  };
  check(dir / "missing");  // no data folder at all
  fs::create_directories(dir / "empty" / "recipes");
  check(dir / "empty");
  write_file(dir / "file" / "recipes", "not a folder");
  check(dir / "file");
}

TEST(LoadRecipes, OnlyYamlFilesInByteOrderOfTheirNames) {
  TempDir dir;
  const fs::path folder = dir / "recipes";
  write_file(folder / "b.yaml", recipe_text("bee", 40001));
  write_file(folder / "a.yaml", recipe_text("small-a", 40002));
  write_file(folder / "A.yaml", recipe_text("big-a", 40003));
  write_file(folder / "a-b.yaml", recipe_text("dash", 40004));
  write_file(folder / "notes.txt", recipe_text("txt", 40005));
  write_file(folder / ".yaml", recipe_text("hidden", 40006));
  write_file(folder / "c.yml", recipe_text("yml", 40007));
  write_file(folder / "d.YAML", recipe_text("upper", 40008));
  write_file(folder / "e.yaml.bak", recipe_text("bak", 40009));
  const kuvo::RecipeList list = kuvo::load_recipes(dir.path());
  // The id inside counts, not the file's name.
  EXPECT_EQ(ids_of(list.recipes), with_builtins({"big-a", "dash", "small-a", "bee"}));
  EXPECT_TRUE(list.problems.empty()) << list.problems.front();
  EXPECT_FALSE(find(list.recipes, "bee").builtin);
  EXPECT_EQ(find(list.recipes, "bee").origin, "");
}

TEST(LoadRecipes, ListRecipeFilesSteps) {
  TempDir dir;
  for (const char* name : {"x.yaml", "x.yaml.bak", "y.YAML", ".yaml", "..yaml", "z.tar.yaml", "yaml"}) {
    write_file(dir / name, "");
  }
  fs::create_directory(dir / "folder.yaml");  // the entry's type is not looked at
  fs::directory_iterator listing(dir.path());
  Strings found;
  while (auto path = kuvo::list_recipe_files(listing)) found.push_back(path->filename().string());
  EXPECT_EQ(listing, fs::directory_iterator());
  EXPECT_FALSE(kuvo::list_recipe_files(listing).has_value());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Strings{"..yaml", "folder.yaml", "x.yaml", "z.tar.yaml"}));
}

TEST(LoadRecipes, ProblemLinesWordForWord) {
  TempDir dir;
  const fs::path folder = dir / "recipes";
  write_file(folder / "01-first.yaml", recipe_text("twin", 40010));
  write_file(folder / "02-second.yaml", recipe_text("twin", 40011));
  write_file(folder / "03-builtin.yaml", recipe_text("ollama", 40012));
  write_file(folder / "04-port.yaml", recipe_text("porty", 33000));
  write_file(folder / "05-broken.yaml", "services:\n  x:\n    image: a/b:1\n");
  write_file(folder / "06-latin1.yaml", "# caf\xe9\n" + recipe_text("latin", 40013));
  write_file(folder / "07-caf\xe9.yaml", recipe_text("named", 40014));
  fs::create_directory(folder / "08-folder.yaml");
  write_file(folder / "09-good.yaml", recipe_text("good", 40015));
  write_file(folder / "10-port-of-added.yaml", recipe_text("late", 40015));

  const kuvo::RecipeList list = kuvo::load_recipes(dir.path());
  EXPECT_EQ(ids_of(list.recipes), with_builtins({"twin", "named", "good"}));
  EXPECT_EQ(list.problems,
            (Strings{
                "The recipe 02-second.yaml is not used: the id \"twin\" is in another file too.",
                "The recipe 03-builtin.yaml is not used: The id \"ollama\" belongs to Ollama, which is built in. "
                "Choose another id.",
                "The recipe 04-port.yaml is not used: Port 33000 is the port of Open WebUI. Choose another one.",
                "The recipe 05-broken.yaml is not used: The file has no \"x-kuvo\" block. It tells the Kuvo the "
                "app's name, its port and how to see that it is ready.",
                "The recipe 06-latin1.yaml is not used: " + kuvo::os_error_text(EILSEQ),
                "The recipe 08-folder.yaml is not used: " + kuvo::os_error_text(EISDIR),
                "The recipe 10-port-of-added.yaml is not used: Port 40015 is the port of App good. Choose another "
                "one.",
            }));
  // Nothing on disk was changed.
  EXPECT_EQ(read_file(folder / "02-second.yaml"), recipe_text("twin", 40011));
}

// The CPU seconds of the fastest of three loads of the data folder, each of which must
// give the built-in recipes and `added` more.
double fastest_load(const fs::path& data, std::size_t added) {
  double fastest = 1e9;
  for (int i = 0; i < 3; ++i) {
    timespec start{};
    timespec end{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    const kuvo::RecipeList list = kuvo::load_recipes(data);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    EXPECT_EQ(list.recipes.size(), 4 + added);
    EXPECT_TRUE(list.problems.empty());
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    fastest = std::min(fastest, seconds);
  }
  return fastest;
}

// Every start of the program loads the recipes folder, so its cost must grow with the
// number of recipes, not with its square: each recipe is vetted against those that share
// a name or the port with it, not against every one before it. Four times as many
// recipes take about four times as long (eight at the very most; vetting each against
// every earlier one took more than ten times as long).
TEST(LoadRecipes, FourTimesAsManyRecipesTakeAboutFourTimesAsLong) {
#if KUVO_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's own costs are not the program's";
#endif
  constexpr std::size_t few = 1000;
  TempDir few_data;
  TempDir many_data;
  for (std::size_t i = 0; i < 4 * few; ++i) {
    const std::string id = "app" + std::to_string(i);
    const std::string text = recipe_with_helpers(id, static_cast<std::uint16_t>(20000 + i));
    write_file(kuvo::recipe_file_path(many_data.path(), id), text);
    if (i < few) write_file(kuvo::recipe_file_path(few_data.path(), id), text);
  }
  const double few_seconds = fastest_load(few_data.path(), few);
  const double many_seconds = fastest_load(many_data.path(), 4 * few);
  EXPECT_LT(many_seconds / few_seconds, 8.0) << few << " recipes: " << few_seconds << " s; " << 4 * few
                                             << " recipes: " << many_seconds << " s";
}

// Of the recipes a file clashes with, the first in list order is named, whatever the
// clash: a container of an earlier recipe before the port of a later one.
TEST(LoadRecipes, TheFirstRecipeInListOrderThatClashesIsNamed) {
  TempDir dir;
  const fs::path folder = dir / "recipes";
  write_file(folder / "1-foo.yaml", recipe_with_helper("foo", 40200));
  write_file(folder / "2-other.yaml", recipe_text("other", 40201));
  // The app "foo-bar" has the container of foo's helper "bar", and other's port.
  write_file(folder / "3-late.yaml", recipe_text("foo-bar", 40201));
  // The id of an added recipe is no clash, but the port of a built-in one before it is.
  write_file(folder / "4-twin.yaml", recipe_text("other", 33000));
  write_file(folder / "5-twin.yaml", recipe_text("other", 40202));
  const kuvo::RecipeList list = kuvo::load_recipes(dir.path());
  EXPECT_EQ(ids_of(list.recipes), with_builtins({"foo", "other"}));
  EXPECT_EQ(list.problems,
            (Strings{"The recipe 3-late.yaml is not used: The container \"vorlet-foo-bar\" would also be a "
                     "container of App foo. Choose another id, or another name for the helper.",
                     "The recipe 4-twin.yaml is not used: Port 33000 is the port of Open WebUI. Choose another one.",
                     "The recipe 5-twin.yaml is not used: the id \"other\" is in another file too."}));
}

TEST(LoadRecipes, FileNameThatIsNotUtf8IsShownWithReplacement) {
  TempDir dir;
  write_file(dir / "recipes" / "caf\xe9.yaml", "no recipe");
  const kuvo::RecipeList list = kuvo::load_recipes(dir.path());
  ASSERT_EQ(list.problems.size(), 1U);
  EXPECT_TRUE(list.problems[0].starts_with("The recipe caf\xef\xbf\xbd.yaml is not used: ")) << list.problems[0];
}

// A named pipe in the recipes folder (and as an origin file) must not stop every start of
// the program while it waits for a writer that never comes.
TEST(LoadRecipes, NamedPipeDoesNotHang) {
  TempDir dir;
  const fs::path folder = dir / "recipes";
  write_file(folder / "good.yaml", recipe_text("good", 40030));
  ASSERT_EQ(::mkfifo((folder / "pipe.yaml").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "good.from").c_str(), 0600), 0);
  std::atomic<bool> done = false;
  kuvo::RecipeList list;
  std::thread loader([&] {
    list = kuvo::load_recipes(dir.path());
    done = true;
  });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool in_time = done;
  // Let a blocked reader go on, so that the test ends either way.
  while (!done) {
    for (const char* name : {"pipe.yaml", "good.from"}) {
      const int fd = ::open((folder / name).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  loader.join();
  ASSERT_TRUE(in_time) << "load_recipes waited on a named pipe";
  EXPECT_EQ(ids_of(list.recipes), with_builtins({"good"}));
  EXPECT_EQ(find(list.recipes, "good").origin, "");
  EXPECT_EQ(list.problems, Strings{"The recipe pipe.yaml is not used: The file is empty."});
}

TEST(LoadRecipes, SizeLimit) {
  TempDir dir;
  const fs::path folder = dir / "recipes";
  // Exactly the limit: padded with a comment, it loads.
  std::string text = recipe_text("edge", 40020);
  text += '#';
  text.append(kuvo::largest_recipe_text - text.size() - 1, 'x');
  text += '\n';
  ASSERT_EQ(text.size(), 65'536U);
  write_file(folder / "a.yaml", text);
  // One byte more, and bytes that are not UTF-8: refused for its size, without being read.
  write_file(folder / "b.yaml", std::string(65'537, '\xff'));
  const kuvo::RecipeList list = kuvo::load_recipes(dir.path());
  EXPECT_EQ(ids_of(list.recipes), with_builtins({"edge"}));
  EXPECT_EQ(list.problems, Strings{"The recipe b.yaml is not used: it is too large to be a recipe."});
}

TEST(VetRecipeText, Refusals) {
  std::vector<kuvo::Recipe> recipes = kuvo::builtin_recipes();
  recipes.push_back(*kuvo::parse_recipe(recipe_with_helper("foo", 40030)));
  recipes.push_back(*kuvo::parse_recipe(recipe_text("plain", 40031)));

  const std::string broken = "services:\n  x:\n    image: a/b:1\n";
  struct Case {
    std::string text;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {std::string(65'537, ' '), "This is too large to be a recipe."},
      // The reader's own sentence comes through unchanged.
      {broken, kuvo::parse_recipe(broken).error()},
      {recipe_text("gitea", 40032), "The id \"gitea\" belongs to Gitea, which is built in. Choose another id."},
      {recipe_text("other", 31434), "Port 31434 is the port of Ollama. Choose another one."},
      // The app "foo-bar" would have the container of foo's helper "bar".
      {recipe_text("foo-bar", 40033),
       "The container \"vorlet-foo-bar\" would also be a container of App foo. Choose another id, or another "
       "name for the helper."},
  };
  for (const Case& c : cases) {
    const auto vetted = kuvo::vet_recipe_text(c.text, recipes);
    ASSERT_FALSE(vetted.has_value()) << c.sentence;
    EXPECT_EQ(vetted.error(), c.sentence);
  }
  // Exactly the limit is not refused for its size.
  std::string padded = recipe_text("padded", 40034);
  padded += std::string(kuvo::largest_recipe_text - padded.size(), '\n');
  EXPECT_TRUE(kuvo::vet_recipe_text(padded, recipes).has_value());
}

TEST(VetRecipeText, VolumeClash) {
  // "foo" mounts "vorlet-foo-bar-data" in its helper "baz" (container "vorlet-foo-baz");
  // the app "foo-bar" mounts "vorlet-foo-bar-data" too, with no container in common.
  std::string foo = recipe_with_helper("foo", 40040);
  foo.replace(foo.find("  bar:\n"), 7, "  baz:\n");
  const auto parsed_foo = kuvo::parse_recipe(foo);
  ASSERT_TRUE(parsed_foo.has_value()) << parsed_foo.error();
  const std::vector<kuvo::Recipe> recipes = {*parsed_foo};
  const auto vetted = kuvo::vet_recipe_text(recipe_text("foo-bar", 40041), recipes);
  ASSERT_FALSE(vetted.has_value());
  EXPECT_EQ(vetted.error(),
            "The volume \"vorlet-foo-bar-data\" is a volume of App foo. Choose another id, or another name for the "
            "volume.");
}

TEST(VetRecipeText, SameIdReplacesAndKeepsItsPort) {
  std::vector<kuvo::Recipe> recipes = kuvo::builtin_recipes();
  recipes.push_back(*kuvo::parse_recipe(recipe_text("mine", 40050)));
  // The same id, port, container and volume: no clash with the recipe it replaces.
  const auto vetted = kuvo::vet_recipe_text(recipe_text("mine", 40050, "Mine again"), recipes);
  ASSERT_TRUE(vetted.has_value()) << vetted.error();
  EXPECT_TRUE(vetted->replaces);
  EXPECT_EQ(vetted->recipe.name, "Mine again");
  EXPECT_FALSE(vetted->recipe.builtin);

  const auto fresh = kuvo::vet_recipe_text(recipe_text("other", 40051), recipes);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->replaces);
}

TEST(AddRecipe, KeepsTheTextAsGivenAndReplaces) {
  TempDir dir;
  const fs::path data = dir / "deep" / "data";  // missing parents are made
  std::string text = recipe_text("mine", 40060);
  // Line ends are kept exactly as given.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto first = kuvo::add_recipe(crlf, data);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->replaces);
  EXPECT_EQ(first->recipe.id, "mine");
  EXPECT_EQ(first->recipe.origin, "");
  EXPECT_EQ(read_file(kuvo::recipe_file_path(data, "mine")), crlf);

  const auto second = kuvo::add_recipe(recipe_text("mine", 40060, "Mine v2"), data);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->replaces);
  EXPECT_EQ(read_file(kuvo::recipe_file_path(data, "mine")), recipe_text("mine", 40060, "Mine v2"));
  // Written whole: no temporary file is left beside it.
  EXPECT_EQ(names_in(kuvo::recipes_folder(data)), Strings{"mine.yaml"});
  EXPECT_EQ(find(kuvo::load_recipes(data).recipes, "mine").name, "Mine v2");
}

TEST(AddRecipe, RefusedTextWritesNothing) {
  TempDir dir;
  const auto refused = kuvo::add_recipe(recipe_text("ollama", 40070), dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The id \"ollama\" belongs to Ollama, which is built in. Choose another id.");
  EXPECT_FALSE(fs::exists(kuvo::recipes_folder(dir.path())));
}

TEST(AddRecipe, VetsAgainstTheFilesOnDiskNow) {
  TempDir dir;
  // Another program added a recipe since this one read its list.
  write_file(kuvo::recipe_file_path(dir.path(), "theirs"), recipe_text("theirs", 40080, "Theirs"));
  const auto refused = kuvo::add_recipe(recipe_text("mine", 40080), dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Port 40080 is the port of Theirs. Choose another one.");
  EXPECT_FALSE(fs::exists(kuvo::recipe_file_path(dir.path(), "mine")));
}

// The recipes a caller loaded, with one more that is not on disk: "Only in the list" on
// port 40190, to tell whether an add vetted against the loaded list or read the folder.
std::vector<kuvo::Recipe> loaded_plus_one(const kuvo::RecipeList& list) {
  std::vector<kuvo::Recipe> recipes = list.recipes;
  recipes.push_back(*kuvo::parse_recipe(recipe_text("only", 40190, "Only in the list")));
  return recipes;
}

// An add vets against the list its caller loaded (the command line loads it at its start)
// while the recipes folder holds the very files the list was loaded from, unchanged: the
// folder is read once. Any change of them since makes the add read the folder again.
TEST(AddRecipe, ALoadedListServesWhileTheFolderIsUnchanged) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> change;
    std::uint16_t port;    // of the recipe added
    std::string refusal;   // empty: it is added
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}, 40190,
       "Port 40190 is the port of Only in the list. Choose another one."},
      {"a file added",
       [](const fs::path& folder) { write_file(folder / "c.yaml", recipe_text("gamma", 40102)); }, 40102,
       "Port 40102 is the port of App gamma. Choose another one."},
      {"a file replaced whole",
       [](const fs::path& folder) {
         ASSERT_TRUE(kuvo::write_file_atomically(folder / "b.yaml", recipe_text("beta", 40103), 0644));
       },
       40103, "Port 40103 is the port of App beta. Choose another one."},
      {"a file rewritten in place, to the same size",
       [](const fs::path& folder) { write_file(folder / "b.yaml", recipe_text("beta", 40104)); }, 40104,
       "Port 40104 is the port of App beta. Choose another one."},
      {"a file removed", [](const fs::path& folder) { fs::remove(folder / "a.yaml"); }, 40100, ""},
  };
  std::vector<std::unique_ptr<TempDir>> datas;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    datas.push_back(std::make_unique<TempDir>());
    write_file(kuvo::recipe_file_path(datas[i]->path(), "a"), recipe_text("alpha", 40100));
    write_file(kuvo::recipe_file_path(datas[i]->path(), "b"), recipe_text("beta", 40101));
  }
  // Only files that changed a while before the load tell every later change by their times.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path& data = datas[i]->path();
    const kuvo::RecipeList list = kuvo::load_recipes(data);
    const std::vector<kuvo::Recipe> loaded = loaded_plus_one(list);
    c.change(kuvo::recipes_folder(data));
    const auto added = kuvo::add_recipe_text(recipe_text("mine", c.port), data, {loaded, &list.marks});
    if (c.refusal.empty()) {
      EXPECT_TRUE(added.has_value()) << c.name << ": " << added.error();
      EXPECT_TRUE(fs::exists(kuvo::recipe_file_path(data, "mine"))) << c.name;
    } else {
      ASSERT_FALSE(added.has_value()) << c.name;
      EXPECT_EQ(added.error(), c.refusal) << c.name;
      EXPECT_FALSE(fs::exists(kuvo::recipe_file_path(data, "mine"))) << c.name;
    }
  }
}

// Files changed just before the load could change again without a trace in their times:
// an add then reads the folder again all the same.
TEST(AddRecipe, AListLoadedRightAfterAChangeIsReadAgain) {
  TempDir data;
  write_file(kuvo::recipe_file_path(data.path(), "a"), recipe_text("alpha", 40100));
  const kuvo::RecipeList list = kuvo::load_recipes(data.path());
  const std::vector<kuvo::Recipe> loaded = loaded_plus_one(list);
  const auto added = kuvo::add_recipe_text(recipe_text("mine", 40190), data.path(), {loaded, &list.marks});
  EXPECT_TRUE(added.has_value()) << added.error();
}

TEST(AddRecipe, FailedWriteIsReportedAndLeavesNoFile) {
  TempDir dir;
  // A folder stands where the recipe's file would go.
  fs::create_directories(kuvo::recipe_file_path(dir.path(), "mine"));
  const auto failed = kuvo::add_recipe(recipe_text("mine", 40090), dir.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "The recipe could not be kept in " + kuvo::recipes_folder(dir.path()).string() + ": " +
                                kuvo::os_error_text(EISDIR));
  EXPECT_EQ(names_in(kuvo::recipes_folder(dir.path())), Strings{"mine.yaml"});

  // The recipes folder cannot be made: a file is in its place.
  TempDir other;
  write_file(other / "recipes", "a file");
  const auto blocked = kuvo::add_recipe(recipe_text("mine", 40090), other.path());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("The recipe could not be kept in " +
                                          kuvo::recipes_folder(other.path()).string() + ": "))
      << blocked.error();
  EXPECT_EQ(read_file(other / "recipes"), "a file");
}

TEST(Origin, RecordedForAFetchedRecipeAndLostWhenEdited) {
  TempDir dir;
  const fs::path data = dir.path();
  const std::string address = "https://shelf.example/recipes/mine.yaml";
  const std::string text = recipe_text("mine", 40100);
  const auto added = kuvo::add_recipe_from_address(text, data, address);
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->recipe.origin, address);
  EXPECT_EQ(read_file(kuvo::origin_file_path(data, "mine")), address + "\n" + kuvo::recipe_fingerprint(text) + "\n");
  EXPECT_EQ(names_in(kuvo::recipes_folder(data)), (Strings{"mine.from", "mine.yaml"}));
  EXPECT_EQ(find(kuvo::load_recipes(data).recipes, "mine").origin, address);

  // Only the line ends changed: still the fetched text.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(kuvo::recipe_file_path(data, "mine"), crlf);
  EXPECT_EQ(find(kuvo::load_recipes(data).recipes, "mine").origin, address);

  // Edited by hand: the origin no longer holds, and no file is changed for it.
  write_file(kuvo::recipe_file_path(data, "mine"), text + "# my change\n");
  EXPECT_EQ(find(kuvo::load_recipes(data).recipes, "mine").origin, "");
  EXPECT_TRUE(fs::exists(kuvo::origin_file_path(data, "mine")));

  // Kept from a file by the user: the old origin goes.
  const auto given = kuvo::add_recipe_text(text, data);
  ASSERT_TRUE(given.has_value());
  EXPECT_TRUE(given->replaces);
  EXPECT_EQ(given->recipe.origin, "");
  EXPECT_EQ(names_in(kuvo::recipes_folder(data)), Strings{"mine.yaml"});
  EXPECT_EQ(find(kuvo::load_recipes(data).recipes, "mine").origin, "");
}

TEST(Origin, ReadRecipeOriginTable) {
  TempDir dir;
  const std::string text = "any text\n";
  const std::string digits = kuvo::recipe_fingerprint(text);
  struct Case {
    std::optional<std::string> note;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"https://a.example/x.yaml\n" + digits + "\n", "https://a.example/x.yaml"},
      {"https://a.example/x.yaml\r\n" + digits + "\r\n", "https://a.example/x.yaml"},
      {"https://a.example/x.yaml\n" + digits, "https://a.example/x.yaml"},
      {"https://a.example/x.yaml\n" + digits + "\nmore\n", "https://a.example/x.yaml"},
      {"https://a.example/x.yaml\n", ""},
      {"https://a.example/x.yaml\n0000000000000000\n", ""},
      {"https://a.example/x.yaml\n" + digits + " \n", ""},
      {"https://a.example/caf\xe9.yaml\n" + digits + "\n", ""},  // not UTF-8: unreadable
      {"", ""},
  };
  for (const Case& c : cases) {
    fs::remove(kuvo::origin_file_path(dir.path(), "x"));
    if (c.note) write_file(kuvo::origin_file_path(dir.path(), "x"), *c.note);
    EXPECT_EQ(kuvo::read_recipe_origin(dir.path(), "x", text), c.origin) << c.note.value_or("(none)");
  }
}

TEST(Origin, UnrecordableOriginStillKeepsTheRecipe) {
  TempDir dir;
  fs::create_directories(kuvo::origin_file_path(dir.path(), "mine"));  // a folder in the way
  const auto added = kuvo::add_recipe_from_address(recipe_text("mine", 40110), dir.path(), "https://a.example/m");
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->recipe.origin, "");
  EXPECT_TRUE(fs::is_regular_file(kuvo::recipe_file_path(dir.path(), "mine")));
}

TEST(ForgetRecipe, AddedBuiltinAndMisnamed) {
  TempDir dir;
  const fs::path data = dir.path();
  ASSERT_TRUE(kuvo::add_recipe_from_address(recipe_text("mine", 40120), data, "https://a.example/m").has_value());
  const kuvo::Recipe mine = find(kuvo::load_recipes(data).recipes, "mine");
  ASSERT_TRUE(kuvo::forget_recipe(mine, data).has_value());
  EXPECT_TRUE(fs::is_empty(kuvo::recipes_folder(data)));
  EXPECT_EQ(ids_of(kuvo::load_recipes(data).recipes), with_builtins({}));

  const auto builtin = kuvo::forget_recipe(kuvo::builtin_recipes()[3], data);
  ASSERT_FALSE(builtin.has_value());
  EXPECT_EQ(builtin.error(), "Ollama is built in and stays in the list.");

  // A recipe kept under another file name cannot be taken out by its id; its origin file
  // is left alone.
  write_file(kuvo::recipes_folder(data) / "custom.yaml", recipe_text("other", 40121, "Other"));
  write_file(kuvo::origin_file_path(data, "other"), "https://a.example/o\n0000000000000000\n");
  const kuvo::Recipe other = find(kuvo::load_recipes(data).recipes, "other");
  const auto misnamed = kuvo::forget_recipe(other, data);
  ASSERT_FALSE(misnamed.has_value());
  EXPECT_EQ(misnamed.error(), "The recipe of Other could not be taken out: " + kuvo::os_error_text(ENOENT));
  EXPECT_EQ(names_in(kuvo::recipes_folder(data)), (Strings{"custom.yaml", "other.from"}));
}

}  // namespace
