/*
 * Tests the recipe commands (check, add, forget and shelf) and describe_recipe, which turns a
 * parsed recipe into the lines users see. The Commands fixture holds a temporary data folder and a
 * second folder for the recipe files a user names. Each run loads the recipes on disk, builds a
 * TestHost over them and calls run_command, so what one command leaves behind is seen by the next.
 * Recipes come from local files, a local HttpServer or MakerSiteCurl, which answers fetches of
 * paths under the own shelf's address. Forget adds a fake container runtime on PATH, and many
 * tests check what was written or left untouched under the data folder, using inodes to show a
 * file was not recreated.
 */
#include "kuvo/recipe_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_host.hpp"
#include "fake_runtime.hpp"
#include "http_server.hpp"
#include "kuvo/addresses.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/recipe_folder.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo/shelf.hpp"
#include "maker_site.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::RecipeText;
using kuvo::test::replaced;
using kuvo::test::TempDir;
using Words = std::vector<std::string>;

// Trust note that add prints for any recipe not taken straight from the own shelf, local files and
// local addresses included.
const std::string nobody_note =
    "Nobody has reviewed this recipe. It runs a program from the image named above: add it only "
    "if you trust who gave it to you.";
// Printed instead of nobody_note only for a file that lies directly in the own shelf's folder.
const std::string own_note =
    "It comes from the Kuvo's own shelf. The Kuvo team tries every recipe before it is put "
    "there.";
// Printed after the trust note when add overwrites a recipe that has the same id.
const std::string replaces_note =
    "It replaces the recipe added before. The next start makes the container anew; its data "
    "stays.";
// Closes a successful check. Its leading line feed, after the description's own, leaves a blank
// line.
const std::string complete = "\nThe recipe is complete. This Kuvo could run it.\n";
// check appends this after complete when a recipe with the id is already added.
const std::string would_replace =
    "It would replace the recipe with the same id that was added before.\n";
// The shelf listing ends with this note when the own shelf is listed, then other_shelf_trust when
// any other shelf is listed, then check_hint.
const std::string own_shelf_trust =
    "The Kuvo's own shelf (kuvo.veltmar.ai): the Kuvo team tries every recipe before it is put "
    "there.";
const std::string other_shelf_trust =
    "A shelf other than the Kuvo's own is kept by whoever gave you its address; the Kuvo team "
    "did not review what is on it.";
const std::string check_hint =
    "\"kuvo check <address>\" shows what a recipe would run before you add it.";
const std::string shelf_usage =
    "Usage: kuvo shelf | kuvo shelf add <address> | kuvo shelf forget <address>";
// Only files directly in this folder count as coming from the own shelf; a subfolder does not.
const std::string own_base = "https://kuvo.veltmar.ai/shelf/";

// The recipe most tests add: RecipeText as it stands, with the id "who".
const std::string who_text = RecipeText{.id = "who", .port = 34200}.text();

// The description of RecipeText's recipe.
std::string whoami_description(const std::string& id, int port, const std::string& name = "Whoami",
                               const std::string& category = "Testing") {
  // Expected describe_recipe output for RecipeText's recipe with the given id, port, name and
  // category. The data volume name is built from the id, so id "who" gives vorlet-who-data. There
  // is no trailing line feed; each command adds its own.
  return name + " (" + category + ")\n" +
         "  Says who it is.\n"
         "  Image:    docker.io/traefik/whoami:v1.10\n"
         "  Address:  http://127.0.0.1:" + std::to_string(port) + "/ (this computer only)\n"
         "  Data:     vorlet-" + id + "-data, inside the app at /data";
}

// Puts a line feed after every part, the last included. An empty part gives a blank line, as the
// shelf listings use between shelves.
std::string lines(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += part + "\n";
  return text;
}

// Gives 0 when stat fails. Equal inodes before and after a command show the file was not replaced
// by a new one.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// A data folder, a host over the recipes that are on disk in it, and a command run.
class Commands : public testing::Test {
 protected:
  // The command's status and everything it wrote, kept apart so a test can check both.
  struct Result {
    std::expected<void, std::string> status;
    std::string output;
  };

  // Recipes are reloaded from disk for every run, so one added or removed by an earlier run counts
  // in the next. Any load problem fails the test.
  Result run(const Words& words) {
    kuvo::RecipeList list = kuvo::load_recipes(data.path());
    EXPECT_TRUE(list.problems.empty());
    // The TestHost owns the loaded recipes and the captured output for this one command.
    kuvo::test::TestHost test_host(data.path(), std::move(list.recipes));
    kuvo::Host host = test_host.host();
    auto status = kuvo::run_command(host, words);
    return {std::move(status), test_host.output()};
  }
  // Runs a command that must fail and gives its sentence.
  std::string failure(const Words& words, const std::string& expected_output = "") {
    // Also checks the output, empty by default because most refusals print nothing. A success
    // gives a marker sentence that no expected error can match, so the comparison fails.
    Result result = run(words);
    EXPECT_EQ(result.output, expected_output);
    if (result.status) return "(it succeeded)";
    return result.status.error();
  }
  // Runs a command that must succeed and gives its output.
  std::string success(const Words& words) {
    Result result = run(words);
    EXPECT_TRUE(result.status) << result.status.error();
    return result.output;
  }
  // Writes into the user folder, not the data folder, and gives the full path to pass on the
  // command line.
  fs::path file(const std::string& name, const std::string& text) {
    kuvo::test::write_file(folder / name, text);
    return folder / name;
  }
  std::string shelves_file() { return kuvo::test::read_file(data / "shelves"); }

  TempDir data;
  TempDir folder;  // recipe files the user names
};

// ---------------------------------------------------------------------------------------
// describe_recipe

TEST(DescribeRecipe, AFormatTwoRecipeWithEveryLine) {
  // Covers every line kind in order: main image, fallback image, helpers, address with the open
  // path, the app's own volumes in mount order, helpers' volumes, its own network, the external
  // networks it reaches, and secrets. Helpers come out db before worker though worker is written
  // first. The external network vorlet-notes is shown as reaching the app "notes" over
  // vorlet-web_to_notes, and the network that is not external is shown as the app's own.
  const std::string text = R"(services:
  worker:
    image: ghcr.io/example/worker:2.0
    depends_on:
      - web
    volumes:
      - cache:/cache
  db:
    image: docker.io/library/postgres:16.2
    environment:
      POSTGRES_PASSWORD: "${DB_PASSWORD}"
    volumes:
      - db:/var/lib/postgresql/data
  web:
    image: ghcr.io/example/web:1.0
    depends_on:
      - db
    ports:
      - "127.0.0.1:${VORLET_PORT}:8080"
    environment:
      DATABASE: "postgres://app:${DB_PASSWORD}@db/app"
      TOKEN: "${TOKEN}"
    volumes:
      - files:/files
      - more:/more
    networks:
      - own
      - models
      - notes
volumes:
  db:
    name: vorlet-web-db
  files:
    name: vorlet-web-files
  more:
    name: vorlet-web-more
  cache:
    name: vorlet-web-cache
networks:
  own:
    name: vorlet-web
  models:
    name: vorlet-ollama
    external: true
  notes:
    name: vorlet-notes
    external: true
x-kuvo:
  format: 2
  id: web
  name: Web
  category: Testing
  summary: A web app with helpers.
  port: 34001
  ready: /
  open: /start
  fallback-image: quay.io/example/web:1.0
  secrets:
    DB_PASSWORD: 32
    TOKEN: 16
  starts-used: false
)";
  auto recipe = kuvo::parse_recipe(text);
  ASSERT_TRUE(recipe) << recipe.error();
  // The secret lengths (32 and 16) do not appear; only the names are listed, in the recipe's
  // order.
  EXPECT_EQ(kuvo::describe_recipe(*recipe),
            "Web (Testing)\n"
            "  A web app with helpers.\n"
            "  Image:    ghcr.io/example/web:1.0\n"
            "  or from:  quay.io/example/web:1.0\n"
            "  Helper:   db, from docker.io/library/postgres:16.2 (only this app reaches it)\n"
            "  Helper:   worker, from ghcr.io/example/worker:2.0 (only this app reaches it)\n"
            "  Address:  http://127.0.0.1:34001/start (this computer only)\n"
            "  Data:     vorlet-web-files, inside the app at /files\n"
            "  Data:     vorlet-web-more, inside the app at /more\n"
            "  Data:     vorlet-web-db, inside db at /var/lib/postgresql/data\n"
            "  Data:     vorlet-web-cache, inside worker at /cache\n"
            "  Network:  vorlet-web (an app whose recipe names it reaches this one, over a network of the two alone)\n"
            "  Reaches:  the app \"ollama\", over a network of the two alone (vorlet-web_to_ollama), once it runs\n"
            "  Reaches:  the app \"notes\", over a network of the two alone (vorlet-web_to_notes), once it runs\n"
            "  Secrets:  DB_PASSWORD, TOKEN (made on this computer at the first start)");
}

// Built-in recipes are reached by position, so reordering that list changes which recipe each
// expectation meets.
TEST(DescribeRecipe, BuiltInRecipes) {
  const auto& builtin = kuvo::builtin_recipes();
  EXPECT_EQ(kuvo::describe_recipe(builtin.at(0)),
            "n8n (Automation)\n"
            "  Build dependable workflows that connect your tools and data.\n"
            "  Image:    docker.io/n8nio/n8n:2.40.7\n"
            "  or from:  docker.n8n.io/n8nio/n8n:2.40.7\n"
            "  Address:  http://127.0.0.1:35678/ (this computer only)\n"
            "  Data:     vorlet-n8n-data, inside the app at /home/node/.n8n\n"
            "  Reaches:  the app \"ollama\", over a network of the two alone (vorlet-n8n_to_ollama), once it runs\n"
            "  Secrets:  N8N_ENCRYPTION_KEY (made on this computer at the first start)");
  EXPECT_EQ(kuvo::describe_recipe(builtin.at(2)),
            "Open WebUI (AI workspace)\n"
            "  Chat with language models that run on your own computer, through Ollama.\n"
            "  Image:    ghcr.io/open-webui/open-webui:v0.11.4\n"
            "  Address:  http://127.0.0.1:33000/ (this computer only)\n"
            "  Data:     vorlet-open-webui-data, inside the app at /app/backend/data\n"
            "  Reaches:  the app \"ollama\", over a network of the two alone (vorlet-open-webui_to_ollama)\n"
            "  Secrets:  WEBUI_SECRET_KEY (made on this computer at the first start)");
  EXPECT_EQ(kuvo::describe_recipe(builtin.at(3)),
            "Ollama (Local models)\n"
            "  Runs language models on your own computer, for apps such as Open WebUI.\n"
            "  Image:    docker.io/ollama/ollama:0.40.2\n"
            "  Address:  http://127.0.0.1:31434/ (this computer only)\n"
            "  Data:     vorlet-ollama-data, inside the app at /root/.ollama\n"
            "  Network:  vorlet-ollama (an app whose recipe names it reaches this one, over a network of the two alone)");
}

// A format 1 recipe without volumes gets a single Data line saying nothing is kept, not an empty
// section.
TEST(DescribeRecipe, AnAppWithoutVolumesKeepsNoData) {
  auto recipe = kuvo::parse_recipe(
      "services:\n  echo:\n    image: docker.io/library/echo:1\n    ports:\n"
      "      - \"127.0.0.1:${VORLET_PORT}:80\"\n"
      "x-kuvo:\n  format: 1\n  id: echo\n  name: Echo\n  category: Tools\n"
      "  summary: Says it again.\n  port: 34500\n  ready: /\n");
  ASSERT_TRUE(recipe) << recipe.error();
  EXPECT_EQ(kuvo::describe_recipe(*recipe),
            "Echo (Tools)\n"
            "  Says it again.\n"
            "  Image:    docker.io/library/echo:1\n"
            "  Address:  http://127.0.0.1:34500/ (this computer only)\n"
            "  Data:     none is kept");
}

// ---------------------------------------------------------------------------------------
// check

TEST_F(Commands, CheckDescribesAndVetsWithoutStoringAnything) {
  const fs::path recipe = file("who.yaml", who_text);
  // The description, the blank line and the closing sentence all go to the output.
  EXPECT_EQ(success({"check", recipe.string()}), whoami_description("who", 34200) + "\n" + complete);
  // check must not even create the recipes folder.
  EXPECT_FALSE(fs::exists(data / "recipes"));
}

TEST_F(Commands, CheckOfAnAddedIdSaysItWouldReplaceIt) {
  const std::string added = RecipeText{.id = "who", .port = 34200, .name = "Old"}.text();
  // An earlier recipe with the same id; check mentions it but leaves its file byte for byte.
  kuvo::test::write_file(data / "recipes" / "who.yaml", added);
  const fs::path recipe = file("who.yaml", who_text);
  EXPECT_EQ(success({"check", recipe.string()}),
            whoami_description("who", 34200) + "\n" + complete + would_replace);
  EXPECT_EQ(kuvo::test::read_file(data / "recipes" / "who.yaml"), added);
}

TEST_F(Commands, CheckFetchesAWebAddressWithCurl) {
  HttpServer server;
  server.serve("/r/who.yaml", HttpReply::with_body(who_text));
  EXPECT_EQ(success({"check", server.address("/r/who.yaml")}),
            whoami_description("who", 34200) + "\n" + complete);
  // Exactly one fetch per check.
  EXPECT_EQ(server.requests("/r/who.yaml"), 1u);
}

TEST_F(Commands, CheckShowsTheDescriptionBeforeTheVettingSentence) {
  // Port 35678 belongs to a built-in app, so vetting fails after the description is printed. The
  // description and a blank line reach the output, and the refusal goes to the error.
  const fs::path recipe = file("clash.yaml", RecipeText{.id = "clash", .port = 35678}.text());
  EXPECT_EQ(failure({"check", recipe.string()}, whoami_description("clash", 35678) + "\n"),
            "Port 35678 is the port of n8n. Choose another one.");
}

TEST_F(Commands, CheckRefusals) {
  EXPECT_EQ(failure({"check"}), "Usage: kuvo check <file>");
  // An empty file argument counts as a missing one.
  EXPECT_EQ(failure({"check", ""}), "Usage: kuvo check <file>");
  // A read failure carries the system's text and error number after the path.
  EXPECT_EQ(failure({"check", (folder / "none.yaml").string()}),
            (folder / "none.yaml").string() +
                " could not be read: No such file or directory (os error 2)");
  // A parse failure puts the path on its own line and the problem indented below it.
  const fs::path broken = file("broken.yaml", "x-kuvo:\n  format: 1\n  id: demo\n  port: 34000\n");
  EXPECT_EQ(failure({"check", broken.string()}),
            broken.string() + "\n  The file has no \"services\".");
  // Plain http is refused unless the host is this computer, as the sentence says.
  EXPECT_EQ(failure({"check", "http://example.com/r.yaml"}),
            "\"http://example.com/r.yaml\" is not an address the Kuvo fetches. It starts with "
            "\"https://\"; plain \"http://\" is taken from this computer only (127.0.0.1 or "
            "localhost).");
}

// ---------------------------------------------------------------------------------------
// add

TEST_F(Commands, AddFromAFileKeepsItWithoutOrigin) {
  // An origin record left from an earlier web add. Adding from a file removes it, so the recipe no
  // longer carries that origin.
  kuvo::test::write_file(data / "recipes" / "who.from", "https://old/who.yaml\nffff\n");
  const fs::path recipe = file("who.yaml", who_text);
  EXPECT_EQ(success({"add", recipe.string()}),
            lines({whoami_description("who", 34200), "\nWhoami is in the list now.", nobody_note,
                   "Start it with: kuvo start who"}));
  EXPECT_EQ(kuvo::test::read_file(data / "recipes" / "who.yaml"), who_text);
  EXPECT_FALSE(fs::exists(data / "recipes" / "who.from"));
}

TEST_F(Commands, AddOfAnAddedIdSaysWhatItReplacesInOrder) {
  const fs::path first = file("first.yaml", RecipeText{.id = "who", .port = 34200, .name = "Old"}.text());
  // The first add's output is not checked; only the recipe file it leaves matters.
  success({"add", first.string()});
  const std::string newer = RecipeText{.id = "who", .port = 34200, .name = "New"}.text();
  const fs::path second = file("second.yaml", newer);
  // On a replace the note comes after the trust note and before the start hint, and the name shown
  // is the new one.
  EXPECT_EQ(success({"add", second.string()}),
            lines({whoami_description("who", 34200, "New"), "\nNew is in the list now.",
                   nobody_note, replaces_note, "Start it with: kuvo start who"}));
  EXPECT_EQ(kuvo::test::read_file(data / "recipes" / "who.yaml"), newer);
}

TEST_F(Commands, AddFromALocalAddressRecordsTheOriginButIsNotTrusted) {
  HttpServer server;
  server.serve("/shelf/who.yaml", HttpReply::with_body(who_text));
  const std::string address = server.address("/shelf/who.yaml");
  // An http address on this computer is fetched and its origin recorded, but the trust note is
  // still nobody_note.
  EXPECT_EQ(success({"add", address}),
            lines({whoami_description("who", 34200), "\nWhoami is in the list now.", nobody_note,
                   "Start it with: kuvo start who"}));
  // The origin record holds the address and the recipe's fingerprint, each on its own line.
  EXPECT_EQ(kuvo::test::read_file(data / "recipes" / "who.from"),
            address + "\n" + kuvo::recipe_fingerprint(who_text) + "\n");
}

TEST_F(Commands, AddFromTheOwnShelfSaysTheKuvoTeamTriedIt) {
  kuvo::test::MakerSiteCurl site;
  site.serve("/shelf/who.yaml", who_text);
  site.serve("/shelf/sub/deep.yaml", RecipeText{.id = "deep", .port = 34201, .name = "Deep"}.text());
  // The same fetcher serves both files; only the folder they sit in changes the trust note.
  EXPECT_EQ(success({"add", own_base + "who.yaml"}),
            lines({whoami_description("who", 34200), "\nWhoami is in the list now.", own_note,
                   "Start it with: kuvo start who"}));
  // A file in a folder below the own shelf's is not on the shelf.
  EXPECT_EQ(success({"add", own_base + "sub/deep.yaml"}),
            lines({whoami_description("deep", 34201, "Deep"), "\nDeep is in the list now.",
                   nobody_note, "Start it with: kuvo start deep"}));
}

TEST_F(Commands, AddRefusals) {
  EXPECT_EQ(failure({"add"}), "Usage: kuvo add <file>");
  EXPECT_EQ(failure({"add", ""}), "Usage: kuvo add <file>");
  // An id that a built-in app uses is refused even with a port nobody uses.
  const fs::path builtin = file("n8n.yaml", RecipeText{.id = "n8n", .port = 34200}.text());
  EXPECT_EQ(failure({"add", builtin.string()}),
            builtin.string() +
                "\n  The id \"n8n\" belongs to n8n, which is built in. Choose another id.");
  HttpServer server;
  // The server answers 404 for a path it was not told to serve, and curl's message is passed on
  // indented under the address.
  EXPECT_EQ(failure({"add", server.address("/none.yaml")}),
            server.address("/none.yaml") +
                " could not be fetched.\n    It said: curl: (22) The requested URL returned error: "
                "404");
  // Neither refusal creates the recipes folder.
  EXPECT_FALSE(fs::exists(data / "recipes"));
}

// ---------------------------------------------------------------------------------------
// forget

class Forget : public Commands {
 protected:
  // Every Forget test starts with a fake podman on PATH, a user recipe "who" with its origin
  // record, and settings for that app. Which containers exist is set per test with listing.
  void SetUp() override {
    fake.install("podman");
    fake.activate();
    kuvo::test::write_file(data / "recipes" / "who.yaml", who_text);
    kuvo::test::write_file(data / "recipes" / "who.from", "https://h/who.yaml\nffff\n");
    kuvo::test::write_file(data / "apps" / "who" / ".env", "VORLET_PORT=34200\n");
  }
  // Answers the container listing in the format podman 4 uses; each FakeContainer gives a
  // container name, then its state.
  void listing(std::vector<kuvo::test::FakeContainer> containers) {
    fake.answer_listing("podman", kuvo::test::ListingStyle::podman_4, std::move(containers));
  }
  kuvo::test::FakeRuntime fake;
};

TEST_F(Forget, TakesTheRecipeOutAndLeavesTheData) {
  // Containers of other apps, running or stopped, do not block forgetting.
  listing({{"vorlet-n8n", "running", {}}, {"vorlet-other", "exited", {}}});
  EXPECT_EQ(success({"forget", "who"}),
            "Whoami is out of the list. Its data and settings were not touched.\n");
  EXPECT_FALSE(fs::exists(data / "recipes" / "who.yaml"));
  EXPECT_FALSE(fs::exists(data / "recipes" / "who.from"));
  // The app's settings survive; forget removes only the recipe and its origin record.
  EXPECT_EQ(kuvo::test::read_file(data / "apps" / "who" / ".env"), "VORLET_PORT=34200\n");
}

TEST_F(Forget, AnAppWithAContainerInAnyStateIsStillInstalled) {
  // Any container named after the app counts as installed, even an exited one.
  listing({{"vorlet-who", "exited", {}}});
  EXPECT_EQ(failure({"forget", "who"}),
            "Whoami is still installed. Remove it first: kuvo remove who");
  EXPECT_TRUE(fs::exists(data / "recipes" / "who.yaml"));
  EXPECT_TRUE(fs::exists(data / "recipes" / "who.from"));
}

TEST_F(Forget, AHelperContainerCountsToo) {
  // Rewrites the recipe with a helper service, so the helper's container name can be tried on its
  // own.
  kuvo::test::write_file(data / "recipes" / "who.yaml", R"(services:
  db:
    image: docker.io/library/redis:7.2
  who:
    image: docker.io/traefik/whoami:v1.10
    depends_on:
      - db
    ports:
      - "127.0.0.1:${VORLET_PORT}:80"
x-kuvo:
  format: 2
  id: who
  name: Whoami
  category: Testing
  summary: Says who it is.
  port: 34200
  ready: /
)");
  // Only the helper's container exists, named from the app id and the helper's name; that alone
  // blocks forget.
  listing({{"vorlet-who-db", "created", {}}});
  EXPECT_EQ(failure({"forget", "who"}),
            "Whoami is still installed. Remove it first: kuvo remove who");
  EXPECT_TRUE(fs::exists(data / "recipes" / "who.yaml"));
}

TEST_F(Forget, ABuiltInAppIsRefusedBeforeAnyRuntimeIsAsked) {
  // Built-in ids are refused from the recipe list alone.
  EXPECT_EQ(failure({"forget", "n8n"}), "n8n is built in and stays in the list.");
  // No call to the fake runtime was recorded.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Forget, WithoutARuntimeNothingIsRemoved) {
  // Both runtimes are installed but fail their ps. find_runtime run here gives the exact error
  // that forget must pass on unchanged.
  fake.answer("podman", {"ps"}, kuvo::test::FakeAnswer::fails(125, "cannot connect"));
  fake.install("docker");
  fake.answer("docker", {"ps"}, kuvo::test::FakeAnswer::fails(1, "no daemon"));
  kuvo::ProgramRunner runner{true};
  const auto expected = kuvo::find_runtime(runner);
  ASSERT_FALSE(expected);
  EXPECT_EQ(failure({"forget", "who"}), expected.error());
  EXPECT_TRUE(expected.error().starts_with("No usable container runtime was found.\n"));
  EXPECT_TRUE(fs::exists(data / "recipes" / "who.yaml"));
  EXPECT_TRUE(fs::exists(data / "recipes" / "who.from"));
}

TEST_F(Forget, UsageAndUnknownApps) {
  EXPECT_EQ(failure({"forget"}), "Usage: kuvo forget <app>");
  // The list names the built-in apps first, then the user's recipe, in list order.
  EXPECT_EQ(failure({"forget", "Who"}),
            "Unknown app \"Who\". Choose: n8n, gitea, open-webui, ollama, who.");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(Forget, ARecipeFileNamedOtherwiseCannotBeTakenOut) {
  // No containers, so any failure comes from removing the file.
  listing({});
  fs::rename(data / "recipes" / "who.yaml", data / "recipes" / "mine.yaml");
  // forget removes the file named after the id, not whichever file holds the recipe. Once that
  // file is renamed, removal fails with the system's error.
  EXPECT_EQ(failure({"forget", "who"}),
            "The recipe of Whoami could not be taken out: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(data / "recipes" / "mine.yaml"));
  // The origin record stays as well, so a failed removal leaves both files.
  EXPECT_TRUE(fs::exists(data / "recipes" / "who.from"));
}

// ---------------------------------------------------------------------------------------
// shelf

// What a recipe, a shelf or an address holds may carry escape sequences that move the
// cursor and clear lines: check, add and shelf show them written out, never as they are.
const std::string up_and_clear = "\x1b[1A\x1b[2K";
// The same bytes as they appear in messages: each escape byte shown as a backslash, an x and two
// hex digits.
const std::string up_and_clear_shown = "\\x1b[1A\\x1b[2K";

TEST_F(Commands, CheckShowsControlCharactersWrittenOut) {
  // The mount path carries the sequence; the refusal quotes the whole entry with it written out.
  const fs::path mount =
      file("mount.yaml", replaced(who_text, "      - data:/data",
                                  "      - \"data:/data" + up_and_clear + "  Image    nginx\""));
  EXPECT_EQ(failure({"check", mount.string()}),
            mount.string() + "\n  \"data:/data" + up_and_clear_shown +
                "  Image    nginx\": the path inside the container is plain text, without tabs, "
                "line breaks or other control characters.");
  // The sequence is in the file name too, so the path at the head of the message is written out as
  // well.
  const fs::path format = file("who" + up_and_clear + ".yaml",
                               replaced(who_text, "  format: 1", "  format: \"" + up_and_clear + "1\""));
  EXPECT_EQ(failure({"add", format.string()}),
            (folder / ("who" + up_and_clear_shown + ".yaml")).string() +
                "\n  x-kuvo: this Kuvo reads formats 1 and 2; the file says format " +
                up_and_clear_shown + "1.");
  // The refused add leaves no recipes folder.
  EXPECT_FALSE(fs::exists(data / "recipes"));

  // Should a text with control characters ever reach a recipe, its description shows them
  // written out too.
  kuvo::Recipe recipe = *kuvo::parse_recipe(who_text);
  // Parsing refuses such text, so the recipe is changed after parsing to reach describe_recipe
  // directly.
  recipe.name += up_and_clear;
  recipe.app.image += up_and_clear;
  recipe.app.mounts.at(0).path += up_and_clear;
  const std::string description = kuvo::describe_recipe(recipe);
  // No raw escape byte may be left anywhere in the description.
  EXPECT_EQ(description.find('\x1b'), std::string::npos) << description;
  EXPECT_NE(description.find("Whoami" + up_and_clear_shown + " (Testing)"), std::string::npos);
  EXPECT_NE(description.find("  Image:    docker.io/traefik/whoami:v1.10" + up_and_clear_shown + "\n"),
            std::string::npos);
  EXPECT_NE(description.find("inside the app at /data" + up_and_clear_shown), std::string::npos);
}

TEST_F(Commands, ShelfShowsControlCharactersWrittenOut) {
  HttpServer server;
  server.serve("/format.yaml",
               HttpReply::with_body("shelf: \"2" + up_and_clear + "\"\nname: Lab\nrecipes:\n  - a.yaml\n"));
  server.serve("/entry.yaml", HttpReply::with_body("shelf: 1\nname: Lab\nrecipes:\n  - \"a" +
                                                   up_and_clear + ".yaml\"\n"));
  // write_shelf_list sets the remembered shelves directly, so a shelf that shelf add would refuse
  // can still be listed.
  ASSERT_TRUE(kuvo::write_shelf_list(data.path(), {server.address("/format.yaml")}));
  // A shelf that cannot be read is shown with its address and the reason indented below, and the
  // listing goes on with the trust notes.
  EXPECT_EQ(success({"shelf"}),
            lines({server.address("/format.yaml") +
                       "\n  This Kuvo reads shelves of format 1; this one says format 2" +
                       up_and_clear_shown + ".",
                   "", other_shelf_trust, check_hint}));
  // An entry on the shelf that is no valid file name refuses the whole shelf, with the name
  // written out.
  EXPECT_EQ(failure({"shelf", "add", server.address("/entry.yaml")}),
            "\"a" + up_and_clear_shown +
                ".yaml\" is not a file name a shelf can list. A recipe lies next to the shelf's "
                "list and is named with small letters, digits, \".\", \"_\" and \"-\", ending in "
                "\".yaml\".");
  // An address with the sequence is refused, quoted with it written out.
  EXPECT_EQ(failure({"shelf", "add", "https://host/" + up_and_clear}),
            "\"https://host/" + up_and_clear_shown +
                "\" is not an address the Kuvo fetches. It starts with \"https://\"; plain "
                "\"http://\" is taken from this computer only (127.0.0.1 or localhost).");
  // forget quotes the unknown address with the sequence written out.
  EXPECT_EQ(failure({"shelf", "forget", "https://host/" + up_and_clear}),
            "\"https://host/" + up_and_clear_shown + "\" is not among this Kuvo's shelves.");
}

// Characters that are not seen but turn the text around them: "\u202eaetiG" shows as
// "Gitea", and a zero-width space makes a second "n8n". A recipe or shelf that holds one
// is refused with the character written out, and an address shows it written out too.
const std::string right_to_left = "\xe2\x80\xae";
const std::string zero_width = "\xe2\x80\x8b";

TEST_F(Commands, CheckAndShelfShowInvisibleCharactersWrittenOut) {
  const fs::path turned = file("turned.yaml", replaced(who_text, "name: Whoami", "name: \"" + right_to_left + "aetiG\""));
  // The refusal names the character by its code point, never the character itself.
  EXPECT_EQ(failure({"check", turned.string()}),
            turned.string() + "\n  x-kuvo: \"name\" holds \\u202e, an invisible character that reorders or "
                              "hides text. Write the name without it.");
  // add refuses with the same sentence as check.
  EXPECT_EQ(failure({"add", turned.string()}),
            turned.string() + "\n  x-kuvo: \"name\" holds \\u202e, an invisible character that reorders or "
                              "hides text. Write the name without it.");
  // Neither command stores anything.
  EXPECT_FALSE(fs::exists(data / "recipes"));

  HttpServer server;
  server.serve("/lab/list.yaml",
               HttpReply::with_body("shelf: 1\nname: Lab\nrecipes:\n  - twin.yaml\n  - plain.yaml\n"));
  server.serve("/lab/twin.yaml",
               HttpReply::with_body(RecipeText{.id = "twin", .port = 34210, .name = "n8" + zero_width + "n"}.text()));
  server.serve("/lab/plain.yaml",
               HttpReply::with_body(RecipeText{.id = "plain", .port = 34211, .name = "Plain"}.text()));
  server.serve("/turned.yaml",
               HttpReply::with_body("shelf: 1\nname: \"" + right_to_left + "baL\"\nrecipes:\n  - a.yaml\n"));
  // One readable shelf with a good and a bad recipe, and one shelf whose own name holds the
  // character.
  ASSERT_TRUE(kuvo::write_shelf_list(data.path(), {server.address("/lab/list.yaml"), server.address("/turned.yaml")}));
  const std::string lab = server.address("/lab/");
  // The bad recipe is shown by its file name, since its name cannot be shown, with the reason
  // indented. The good one keeps its name and an add command, and the bad shelf shows its address
  // and reason.
  EXPECT_EQ(success({"shelf"}),
            lines({"Lab  (" + lab + "list.yaml)",
                   "  twin.yaml\n      not usable here: x-kuvo: \"name\" holds \\u200b, an invisible character "
                   "that reorders or hides text. Write the name without it.",
                   "  Plain        Testing\n      kuvo add " + lab + "plain.yaml",
                   "",
                   server.address("/turned.yaml") +
                       "\n  A shelf's \"name\" holds \\u202e, an invisible character that reorders or hides "
                       "text. Write the name without it.",
                   "", other_shelf_trust, check_hint}));
  // shelf add refuses the shelf with the sentence shown in the listing, without the address in
  // front.
  EXPECT_EQ(failure({"shelf", "add", server.address("/turned.yaml")}),
            "A shelf's \"name\" holds \\u202e, an invisible character that reorders or hides text. Write the "
            "name without it.");
  // An address that is not listed is refused, quoted with the character written out.
  EXPECT_EQ(failure({"shelf", "forget", "https://host/" + right_to_left + "lmay.a"}),
            "\"https://host/\\u202elmay.a\" is not among this Kuvo's shelves.");

  // Should such a text ever reach a recipe, its description shows it written out too.
  kuvo::Recipe recipe = *kuvo::parse_recipe(who_text);
  recipe.name = right_to_left + "aetiG";
  recipe.summary = "Says" + zero_width + " who it is.";
  // Only the changed name and summary differ from the plain description; every other line stays
  // the same.
  EXPECT_EQ(kuvo::describe_recipe(recipe), replaced(replaced(whoami_description("who", 34200), "Whoami", "\\u202eaetiG"),
                                                    "Says who", "Says\\u200b who"));
}

TEST_F(Commands, ShelfUsage) {
  // Unknown sub-words, a missing address and a change of case all give the same usage sentence.
  for (const Words& words : std::vector<Words>{{"shelf", "list"},
                                               {"shelf", "add"},
                                               {"shelf", "forget"},
                                               {"shelf", "remove", "https://h/s.yaml"},
                                               {"shelf", "ADD", "https://h/s.yaml"}}) {
    EXPECT_EQ(failure(words), shelf_usage) << words[1];
  }
  // None of these creates the shelves file.
  EXPECT_FALSE(fs::exists(data / "shelves"));
}

TEST_F(Commands, ShelfListsEveryStateWithBothTrustNotes) {
  kuvo::test::MakerSiteCurl site;
  // The own shelf lists one recipe, whose name has an accented letter.
  site.serve("/shelf/shelf.yaml", "shelf: 1\nname: Kuvo picks\nrecipes:\n  - who.yaml\n");
  site.serve("/shelf/who.yaml",
             RecipeText{.id = "who", .port = 34200, .name = "Caf\xc3\xa9", .category = "Notes"}.text());

  HttpServer server;
  const std::string same = RecipeText{.id = "same", .port = 34201, .name = "Same"}.text();
  std::string same_crlf;
  // The local copy has CRLF line ends and is still reported as the same as the shelf's copy, so
  // line ends do not count in the comparison.
  for (char c : same) same_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  kuvo::test::write_file(data / "recipes" / "same.yaml", same_crlf);
  // Same id and name as the shelf's copy but another category, so the listing offers the shelf's
  // copy to add.
  kuvo::test::write_file(data / "recipes" / "old.yaml",
                         RecipeText{.id = "old", .port = 34202, .name = "A name of many letters"}.text());
  server.serve("/lab/list.yaml",
               HttpReply::with_body("shelf: 1\nname: Lab\nrecipes:\n  - same.yaml\n"
                                    "  - old.yaml\n  - n8n.yaml\n  - gone.yaml\n"));
  server.serve("/lab/same.yaml", HttpReply::with_body(same));
  server.serve("/lab/old.yaml",
               HttpReply::with_body(
                   RecipeText{.id = "old", .port = 34202, .name = "A name of many letters", .category = "X"}
                       .text()));
  server.serve("/lab/n8n.yaml", HttpReply::with_body(RecipeText{.id = "n8n", .port = 34203}.text()));
  server.serve("/bad.yaml", HttpReply::with_body("name: Lab\n"));
  // Four shelves in order: the own shelf, a working one, one without a shelf format line and one
  // that answers 404.
  ASSERT_TRUE(kuvo::write_shelf_list(
      data.path(), {std::string(kuvo::addresses::own_shelf), server.address("/lab/list.yaml"),
                    server.address("/bad.yaml"), server.address("/missing.yaml")}));

  const std::string lab = server.address("/lab/");
  // Names are padded to 13 characters: "Same" gets 9 spaces and "Café" also 9, counted in
  // characters though it is 5 bytes. "A name of many letters" is longer and gets one space. Each
  // entry's state follows on an indented line.
  EXPECT_EQ(success({"shelf"}),
            lines({"Kuvo picks  (https://kuvo.veltmar.ai/shelf/shelf.yaml)",
                   "  Caf\xc3\xa9         Notes\n      kuvo add " + own_base + "who.yaml",
                   "",
                   "Lab  (" + lab + "list.yaml)",
                   "  Same         Testing\n      on this Kuvo",
                   "  A name of many letters X\n      on this Kuvo with another text; the "
                   "shelf's one: kuvo add " + lab + "old.yaml",
                   "  n8n.yaml\n      not usable here: The id \"n8n\" belongs to n8n, which is "
                   "built in. Choose another id.",
                   "  gone.yaml\n      not usable here: " + lab +
                       "gone.yaml could not be fetched.\n    It said: curl: (22) The requested URL "
                       "returned error: 404",
                   "",
                   server.address("/bad.yaml") + "\n  " + std::string(kuvo::shelf_hint()),
                   "",
                   server.address("/missing.yaml") + "\n  " + server.address("/missing.yaml") +
                       " could not be fetched.\n    It said: curl: (22) The requested URL "
                       "returned error: 404",
                   "", own_shelf_trust, other_shelf_trust, check_hint}));
}

TEST_F(Commands, ShelfWithoutAListIsTheOwnShelfAlone) {
  kuvo::test::MakerSiteCurl site;
  site.serve("/shelf/shelf.yaml", "shelf: 1\nname: Kuvo picks\nrecipes:\n  - who.yaml\n");
  // With no shelves file the own shelf alone is listed, here with its recipe missing on the site.
  EXPECT_EQ(success({"shelf"}),
            lines({"Kuvo picks  (https://kuvo.veltmar.ai/shelf/shelf.yaml)",
                   "  who.yaml\n      not usable here: " + own_base +
                       "who.yaml could not be fetched.\n    It said: curl: (22) The requested "
                       "URL returned error: 404",
                   "", own_shelf_trust, check_hint}));
  // Listing does not create the shelves file.
  EXPECT_FALSE(fs::exists(data / "shelves"));
}

TEST_F(Commands, ShelfOfOtherShelvesOnly) {
  HttpServer server;
  server.serve("/s.yaml", HttpReply::with_body("shelf: 1\nname: Lab\nrecipes:\n  - a.yaml\n"));
  server.serve("/a.yaml",
               HttpReply::with_body(RecipeText{.id = "aa", .port = 34300, .name = "Twelve chars"}.text()));
  ASSERT_TRUE(kuvo::write_shelf_list(data.path(), {server.address("/s.yaml")}));
  // Only other_shelf_trust and the hint close the listing, since the own shelf is not among those
  // named.
  EXPECT_EQ(success({"shelf"}),
            lines({"Lab  (" + server.address("/s.yaml") + ")",
                   "  Twelve chars Testing\n      kuvo add " + server.address("/a.yaml"), "",
                   other_shelf_trust, check_hint}));
}

TEST_F(Commands, ShelfWithAnEmptyListNamesNone) {
  kuvo::test::write_file(data / "shelves", "");
  // An empty file means no shelves at all, unlike a missing file, which means the own shelf alone.
  EXPECT_EQ(success({"shelf"}),
            "No shelf is named yet. A shelf is a list of recipes on the web, for example one of a "
            "course. Name one with: kuvo shelf add <address>\n");
}

TEST_F(Commands, ShelfAddAnnouncesTheNumberOfRecipes) {
  HttpServer server;
  server.serve("/one.yaml", HttpReply::with_body("shelf: 1\nname: One\nrecipes:\n  - a.yaml\n"));
  server.serve("/two.yaml",
               HttpReply::with_body("shelf: 1\nname: Two\nrecipes:\n  - a.yaml\n  - b.yaml\n"));
  // Words after the address are ignored; one recipe gives the singular "recipe".
  EXPECT_EQ(success({"shelf", "add", server.address("/one.yaml"), "ignored"}),
            "\"One\" is among your shelves now, with 1 recipe. See them with: kuvo shelf\n");
  EXPECT_EQ(success({"shelf", "add", server.address("/two.yaml")}),
            "\"Two\" is among your shelves now, with 2 recipes. See them with: kuvo shelf\n");
  // The list had never been written, so it held the own shelf, which stays.
  EXPECT_EQ(shelves_file(), lines({std::string(kuvo::addresses::own_shelf),
                                   server.address("/one.yaml"), server.address("/two.yaml")}));
}

TEST_F(Commands, ShelfAddKeepsTenShelvesAtMost) {
  HttpServer server;
  server.serve("/s.yaml", HttpReply::with_body("shelf: 1\nname: Lab\nrecipes:\n  - a.yaml\n"));
  std::vector<std::string> nine;
  // Nine distinct addresses written directly, so the next add is the tenth.
  for (int i = 0; i < 9; ++i) nine.push_back("https://h" + std::to_string(i) + "/s.yaml");
  ASSERT_TRUE(kuvo::write_shelf_list(data.path(), nine));
  // The tenth may be added.
  EXPECT_EQ(success({"shelf", "add", server.address("/s.yaml")}),
            "\"Lab\" is among your shelves now, with 1 recipe. See them with: kuvo shelf\n");
  const std::string ten = shelves_file();
  // Kept to show that a repeated add leaves the file in place rather than writing it anew.
  const ino_t ten_inode = inode_of(data / "shelves");
  // One already listed is not added again, so ten kept is no obstacle.
  EXPECT_EQ(success({"shelf", "add", server.address("/s.yaml")}),
            "\"Lab\" is among your shelves now, with 1 recipe. See them with: kuvo shelf\n");
  EXPECT_EQ(shelves_file(), ten);
  EXPECT_EQ(inode_of(data / "shelves"), ten_inode);
  // An eleventh is refused.
  server.serve("/t.yaml", HttpReply::with_body("shelf: 1\nname: More\nrecipes:\n  - a.yaml\n"));
  // The eleventh is refused and the file stays as it was.
  EXPECT_EQ(failure({"shelf", "add", server.address("/t.yaml")}),
            "This Kuvo remembers 10 shelves. Take one out first: kuvo shelf forget <address>");
  EXPECT_EQ(shelves_file(), ten);
}

TEST_F(Commands, ShelfAddRefusesWhatIsNotAShelfAndWritesNothing) {
  HttpServer server;
  server.serve("/recipe.yaml", HttpReply::with_body(RecipeText{.id = "aa", .port = 34300}.text()));
  // A document with "services" is a recipe, not a shelf; the refusal adds why.
  EXPECT_EQ(failure({"shelf", "add", server.address("/recipe.yaml")}),
            std::string(kuvo::shelf_hint()) + "\n  (it has \"services\", which a shelf does not have)");
  EXPECT_EQ(failure({"shelf", "add", server.address("/none.yaml")}),
            server.address("/none.yaml") +
                " could not be fetched.\n    It said: curl: (22) The requested URL returned error: "
                "404");
  // Neither refusal creates the shelves file.
  EXPECT_FALSE(fs::exists(data / "shelves"));
}

TEST_F(Commands, ShelfAddAndForgetLeaveAListThatIsNoFileAlone) {
  HttpServer server;
  server.serve("/s.yaml", HttpReply::with_body("shelf: 1\nname: Lab\nrecipes:\n  - a.yaml\n"));
  // A folder where the shelves file belongs. add and forget refuse with one sentence and put
  // nothing inside it.
  fs::create_directory(data / "shelves");
  const std::string refused = "The list of shelves was not changed: " + (data / "shelves").string() +
                              " is not a regular file. Mend that file (one shelf address a line) or "
                              "move it away, then try again.";
  EXPECT_EQ(failure({"shelf", "add", server.address("/s.yaml")}), refused);
  EXPECT_EQ(failure({"shelf", "forget", std::string(kuvo::addresses::own_shelf)}), refused);
  EXPECT_TRUE(fs::is_empty(data / "shelves"));
}

TEST_F(Commands, ShelfForgetDropsEveryCopyAndLeavesAddedApps) {
  // The same address twice; forget removes both copies.
  ASSERT_TRUE(kuvo::write_shelf_list(
      data.path(), {"https://a/s.yaml", "https://b/s.yaml", "https://a/s.yaml"}));
  kuvo::test::write_file(data / "recipes" / "aa.yaml", RecipeText{.id = "aa", .port = 34300}.text());
  kuvo::test::write_file(data / "recipes" / "aa.from", "https://a/aa.yaml\nffff\n");
  // Words after the address are ignored.
  EXPECT_EQ(success({"shelf", "forget", "https://a/s.yaml", "ignored"}),
            "The shelf is out of the list. Apps added from it stay.\n");
  EXPECT_EQ(shelves_file(), "https://b/s.yaml\n");
  EXPECT_TRUE(fs::exists(data / "recipes" / "aa.yaml"));
  // Apps added from the forgotten shelf keep their recipe and origin record.
  EXPECT_TRUE(fs::exists(data / "recipes" / "aa.from"));
}

TEST_F(Commands, ShelfForgetOfTheOwnShelfLeavesNoShelf) {
  // There was no shelves file, so the list held the own shelf alone; forgetting it writes an empty
  // file.
  EXPECT_EQ(success({"shelf", "forget", std::string(kuvo::addresses::own_shelf)}),
            "The shelf is out of the list. Apps added from it stay.\n");
  EXPECT_EQ(shelves_file(), "");
  // The empty file now reads as no shelves at all.
  EXPECT_EQ(success({"shelf"}),
            "No shelf is named yet. A shelf is a list of recipes on the web, for example one of a "
            "course. Name one with: kuvo shelf add <address>\n");
}

TEST_F(Commands, ShelfForgetOfAnUnlistedAddressRewritesNothing) {
  ASSERT_TRUE(kuvo::write_shelf_list(data.path(), {"https://a/s.yaml"}));
  const ino_t before = inode_of(data / "shelves");
  // A trailing slash makes another address; matching is exact.
  EXPECT_EQ(failure({"shelf", "forget", "https://a/s.yaml/"}),
            "\"https://a/s.yaml/\" is not among this Kuvo's shelves.");
  // A refused forget does not rewrite the file.
  EXPECT_EQ(inode_of(data / "shelves"), before);
  EXPECT_EQ(shelves_file(), "https://a/s.yaml\n");

  TempDir fresh;  // without a list the own shelf alone is listed, and nothing is written
  // Built-in recipes only; nothing is loaded from the fresh folder.
  kuvo::test::TestHost test_host(fresh.path(), kuvo::builtin_recipes());
  kuvo::Host host = test_host.host();
  auto result = kuvo::run_command(host, Words{"shelf", "forget", "https://a/s.yaml"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "\"https://a/s.yaml\" is not among this Kuvo's shelves.");
  EXPECT_FALSE(fs::exists(fresh / "shelves"));
}

}  // namespace
