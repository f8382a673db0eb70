// The recipe commands as a user runs them: the program `kuvo` with its own data folder,
// fetching with the real curl from a server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime.hpp"
#include "http_server.hpp"
#include "kuvo/addresses.hpp"
#include "kuvo_process.hpp"
#include "maker_site.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::KuvoRun;
using kuvo::test::RecipeText;
using kuvo::test::run_kuvo;
using kuvo::test::TempDir;

const std::string description =
    "Whoami (Testing)\n"
    "  Says who it is.\n"
    "  Image:    docker.io/traefik/whoami:v1.10\n"
    "  Address:  http://127.0.0.1:34200/ (this computer only)\n"
    "  Data:     vorlet-who-data, inside the app at /data\n";

class RecipeCommandsCli : public testing::Test {
 protected:
  TempDir home;
  TempDir files;
  kuvo::test::ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
};

TEST_F(RecipeCommandsCli, CheckThenAddThenForget) {
  kuvo::test::write_file(files / "who.yaml", RecipeText{.id = "who", .port = 34200}.text());
  const std::string path = (files / "who.yaml").string();

  KuvoRun check = run_kuvo({"check", path});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, description + "\nThe recipe is complete. This Kuvo could run it.\n");
  EXPECT_EQ(check.err, "");
  EXPECT_FALSE(fs::exists(home / "recipes"));

  KuvoRun add = run_kuvo({"add", path});
  EXPECT_EQ(add.status, 0);
  EXPECT_EQ(add.out, description +
                         "\nWhoami is in the list now.\n"
                         "Nobody has reviewed this recipe. It runs a program from the image named "
                         "above: add it only if you trust who gave it to you.\n"
                         "Start it with: kuvo start who\n");
  EXPECT_EQ(add.err, "");
  EXPECT_TRUE(fs::exists(home / "recipes" / "who.yaml"));

  // The next run loads the added recipe, so checking it again says it would replace it.
  KuvoRun again = run_kuvo({"check", path});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, description +
                           "\nThe recipe is complete. This Kuvo could run it.\n"
                           "It would replace the recipe with the same id that was added before.\n");

  kuvo::test::FakeRuntime runtime;
  runtime.install("podman");
  runtime.answer_listing("podman", kuvo::test::ListingStyle::podman_4, {});
  runtime.activate();
  KuvoRun forget = run_kuvo({"forget", "who"});
  EXPECT_EQ(forget.status, 0);
  EXPECT_EQ(forget.out, "Whoami is out of the list. Its data and settings were not touched.\n");
  EXPECT_FALSE(fs::exists(home / "recipes" / "who.yaml"));
}

#if defined(__linux__)
// `kuvo add` vets the recipe against the list the program loaded at its start while the
// recipes folder holds the same files, unchanged: each added recipe is read once, not a
// second time for the add.
TEST_F(RecipeCommandsCli, AddReadsEachRecipeFileOnce) {
  const std::vector<std::string> names = {"a.yaml", "b.yaml", "c.yaml"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string id = "kept" + std::to_string(i);
    kuvo::test::write_file(home / "recipes" / names[i],
                           RecipeText{.id = id, .port = static_cast<std::uint16_t>(34300 + i)}.text());
  }
  kuvo::test::write_file(files / "who.yaml", RecipeText{.id = "who", .port = 34200}.text());
  // Files changed just before a load are read again by the add (a change in the same tick
  // of the file system's clock would not show in their times): these are older.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (home / "recipes").c_str(), IN_OPEN), 0);

  KuvoRun add = run_kuvo({"add", (files / "who.yaml").string()});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.err, "");
  std::map<std::string, int> opened;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) ++opened[event->name];
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  for (const std::string& name : names) EXPECT_EQ(opened[name], 1) << name;
  EXPECT_TRUE(fs::exists(home / "recipes" / "who.yaml"));
}
#endif

TEST_F(RecipeCommandsCli, ARefusalEndsWithStatusOneAndTheFileAsTyped) {
  kuvo::test::write_file(files / "n8n.yaml", RecipeText{.id = "n8n", .port = 34200}.text());
  KuvoRun add = run_kuvo({"add", (files / "n8n.yaml").string()});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.out, "");
  EXPECT_EQ(add.err, "kuvo: " + (files / "n8n.yaml").string() +
                         "\n  The id \"n8n\" belongs to n8n, which is built in. Choose another "
                         "id.\n");

  KuvoRun forget = run_kuvo({"forget", "n8n"});
  EXPECT_EQ(forget.status, 1);
  EXPECT_EQ(forget.err, "kuvo: n8n is built in and stays in the list.\n");

  KuvoRun usage = run_kuvo({"shelf", "list"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err,
            "kuvo: Usage: kuvo shelf | kuvo shelf add <address> | kuvo shelf forget <address>\n");
}

// A web server that answers a recipe address with a body without end, at full speed or
// trickling: `kuvo check` stops reading one byte past the largest recipe and refuses it,
// in a few seconds and in little memory, where curl's own size limit would not stop it.
// The program runs with its address space bounded, so that a regression fails the test
// instead of filling the machine's memory.
TEST_F(RecipeCommandsCli, ABodyWithoutEndIsRefusedInLittleMemory) {
  HttpServer server;
  server.serve("/x.yaml", HttpReply::without_end(std::string(65'536, 'x')));
  server.serve("/slow.yaml", HttpReply::without_end(std::string(1'000, 'y'))
                                 .slowly(std::chrono::milliseconds(5), 1'000)
                                 .in_chunks());
  for (const std::string path : {"/x.yaml", "/slow.yaml"}) {
    SCOPED_TRACE(path);
    const std::string address = server.address(path);
#if KUVO_TEST_SANITIZED
    // The sanitizer reserves far more address space than any bound would allow.
    const std::string bound;
#else
    const std::string bound = "ulimit -v 1048576 2>/dev/null; ";
#endif
    const auto started = std::chrono::steady_clock::now();
    KuvoRun check = kuvo::test::run_kuvo_at(
        "/bin/sh", {"-c", bound + "exec \"$0\" check \"$1\"", KUVO_BINARY, address});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "kuvo: " + address + " is too large to be a recipe.\n");
  }
  EXPECT_LT(kuvo::test::largest_child_kib(), 64 * 1024);
}

// A secret reaches the app through the environment of the runtime program itself, so a
// recipe that puts one under DOCKER_HOST would point Podman or Docker elsewhere: it is
// refused when added, and one kept by an older Kuvo is left out before any runtime call.
TEST_F(RecipeCommandsCli, ASecretUnderTheRuntimesOwnVariableNeverReachesTheRuntime) {
  const std::string text = RecipeText{.id = "who",
                                      .port = 34200,
                                      .environment = "      DOCKER_HOST: \"${KEY}\"\n",
                                      .x_kuvo_end = "  secrets:\n    KEY: 16\n"}
                               .text();
  const std::string sentence =
      "\"DOCKER_HOST\" cannot hold a secret: such a value passes through the environment of "
      "Podman or Docker itself on its way to the app, and there DOCKER_HOST would change what "
      "that program or the system does. Give the setting another name, or a value without a "
      "secret.";
  kuvo::test::write_file(files / "who.yaml", text);
  KuvoRun add = run_kuvo({"add", (files / "who.yaml").string()});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.err, "kuvo: " + (files / "who.yaml").string() + "\n  " + sentence + "\n");
  EXPECT_FALSE(fs::exists(home / "recipes" / "who.yaml"));

  kuvo::test::write_file(home / "recipes" / "who.yaml", text);
  kuvo::test::FakeRuntime runtime;
  runtime.install("podman");
  runtime.answer_listing("podman", kuvo::test::ListingStyle::podman_4, {});
  runtime.answer("podman", {"run"}, kuvo::test::FakeAnswer::fails(125, "not run in this test"));
  runtime.activate();
  KuvoRun start = run_kuvo({"start", "who"});
  EXPECT_EQ(start.status, 1);
  EXPECT_TRUE(start.err.starts_with("kuvo: The recipe who.yaml is not used: " + sentence + "\n"))
      << start.err;
  EXPECT_TRUE(runtime.calls().empty()) << runtime.calls().front().joined();
  EXPECT_FALSE(fs::exists(home / "apps" / "who" / ".env"));
}

TEST_F(RecipeCommandsCli, ShelfAddListAddFromItAndForget) {
  HttpServer server;
  server.serve("/course/shelf.yaml",
               HttpReply::with_body("shelf: 1\nname: Course\nrecipes:\n  - who.yaml\n"));
  server.serve("/course/who.yaml", HttpReply::with_body(RecipeText{.id = "who", .port = 34200}.text()));
  const std::string shelf = server.address("/course/shelf.yaml");
  const std::string recipe = server.address("/course/who.yaml");
  // Start from no shelf at all, so that the maker's website is never asked.
  kuvo::test::write_file(home / "shelves", "");

  KuvoRun add_shelf = run_kuvo({"shelf", "add", shelf});
  EXPECT_EQ(add_shelf.status, 0) << add_shelf.err;
  EXPECT_EQ(add_shelf.out,
            "\"Course\" is among your shelves now, with 1 recipe. See them with: kuvo shelf\n");
  EXPECT_EQ(kuvo::test::read_file(home / "shelves"), shelf + "\n");

  const std::string notes =
      "\n"
      "A shelf other than the Kuvo's own is kept by whoever gave you its address; the Kuvo team "
      "did not review what is on it.\n"
      "\"kuvo check <address>\" shows what a recipe would run before you add it.\n";
  KuvoRun list = run_kuvo({"shelf"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "Course  (" + shelf + ")\n  Whoami       Testing\n      kuvo add " + recipe +
                          "\n" + notes);

  KuvoRun add = run_kuvo({"add", recipe});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(kuvo::test::read_file(home / "recipes" / "who.from").substr(0, recipe.size() + 1),
            recipe + "\n");

  KuvoRun listed = run_kuvo({"shelf"});
  EXPECT_EQ(listed.out,
            "Course  (" + shelf + ")\n  Whoami       Testing\n      on this Kuvo\n" + notes);

  KuvoRun forget = run_kuvo({"shelf", "forget", shelf});
  EXPECT_EQ(forget.status, 0);
  EXPECT_EQ(forget.out, "The shelf is out of the list. Apps added from it stay.\n");
  EXPECT_EQ(kuvo::test::read_file(home / "shelves"), "");
  EXPECT_TRUE(fs::exists(home / "recipes" / "who.yaml"));

  KuvoRun forget_again = run_kuvo({"shelf", "forget", shelf});
  EXPECT_EQ(forget_again.status, 1);
  EXPECT_EQ(forget_again.err, "kuvo: \"" + shelf + "\" is not among this Kuvo's shelves.\n");
}

TEST_F(RecipeCommandsCli, TheOwnShelfIsListedUntilTheListIsWritten) {
  kuvo::test::MakerSiteCurl site;
  site.serve("/shelf/shelf.yaml", "shelf: 1\nname: Kuvo picks\nrecipes:\n  - who.yaml\n");
  site.serve("/shelf/who.yaml", RecipeText{.id = "who", .port = 34200}.text());
  KuvoRun list = run_kuvo({"shelf"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "Kuvo picks  (https://kuvo.veltmar.ai/shelf/shelf.yaml)\n"
            "  Whoami       Testing\n"
            "      kuvo add https://kuvo.veltmar.ai/shelf/who.yaml\n"
            "\n"
            "The Kuvo's own shelf (kuvo.veltmar.ai): the Kuvo team tries every recipe before it "
            "is put there.\n"
            "\"kuvo check <address>\" shows what a recipe would run before you add it.\n");

  KuvoRun add = run_kuvo({"add", "https://kuvo.veltmar.ai/shelf/who.yaml"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, description +
                         "\nWhoami is in the list now.\n"
                         "It comes from the Kuvo's own shelf. The Kuvo team tries every recipe "
                         "before it is put there.\n"
                         "Start it with: kuvo start who\n");
  EXPECT_FALSE(fs::exists(home / "shelves"));
}

}  // namespace
