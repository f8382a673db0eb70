// Two or more `kuvo` programs at once on one data folder, as when the tray resumes apps
// or changes the shelves while the user types a command: every success that a program
// reports must be true of the files it leaves, round after round.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime.hpp"
#include "http_server.hpp"
#include "kuvo_process.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::FakeRuntime;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::KuvoRun;
using kuvo::test::RecipeText;
using kuvo::test::TempDir;

constexpr int rounds = 6;

// Runs `count` programs at once, the i-th with words(i), and gives their runs in that order.
std::vector<KuvoRun> run_together(std::size_t count,
                                  const std::function<std::vector<std::string>(std::size_t)>& words) {
  std::vector<KuvoRun> runs(count);
  std::latch ready(static_cast<std::ptrdiff_t>(count));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      const std::vector<std::string> args = words(i);
      ready.arrive_and_wait();
      runs[i] = kuvo::test::run_kuvo(args);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return runs;
}

class TwoAtOnce : public ::testing::Test {
 protected:
  TempDir home;
  TempDir files;
  kuvo::test::ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
};

TEST_F(TwoAtOnce, EveryShelfThatWasAddedIsInTheList) {
  constexpr std::size_t shelves = 8;
  HttpServer server;
  for (std::size_t i = 0; i < shelves; ++i) {
    server.serve("/s" + std::to_string(i) + "/shelf.yaml",
                 HttpReply::with_body("shelf: 1\nname: Lab " + std::to_string(i) + "\nrecipes:\n  - a.yaml\n"));
  }
  const auto address = [&](std::size_t i) { return server.address("/s" + std::to_string(i) + "/shelf.yaml"); };
  for (int round = 0; round < rounds; ++round) {
    kuvo::test::write_file(home / "shelves", "");
    const auto runs = run_together(shelves, [&](std::size_t i) {
      return std::vector<std::string>{"shelf", "add", address(i)};
    });
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < shelves; ++i) {
      ASSERT_EQ(runs[i].status, 0) << runs[i].err;
      expected.push_back(address(i));
    }
    std::vector<std::string> listed;
    std::string text = kuvo::test::read_file(home / "shelves");
    for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
      listed.push_back(text.substr(0, end));
    }
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(listed, expected) << "round " << round;
  }
}

TEST_F(TwoAtOnce, OfRecipesSharingAPortOnlyOneIsAdded) {
  constexpr std::size_t recipes = 4;
  const auto path = [&](std::size_t i) { return files / ("r" + std::to_string(i) + ".yaml"); };
  for (std::size_t i = 0; i < recipes; ++i) {
    const std::string id = "r" + std::to_string(i);
    kuvo::test::write_file(path(i), RecipeText{.id = id, .port = 34250, .name = "Shared " + id}.text());
  }
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(home / "recipes");
    const auto runs = run_together(recipes, [&](std::size_t i) {
      return std::vector<std::string>{"add", path(i).string()};
    });
    std::size_t added = 0;
    std::string winner;
    for (std::size_t i = 0; i < recipes; ++i) {
      if (runs[i].status == 0) {
        ++added;
        winner = "Shared r" + std::to_string(i);
      }
    }
    ASSERT_EQ(added, 1u) << "round " << round;
    for (std::size_t i = 0; i < recipes; ++i) {
      if (runs[i].status == 0) continue;
      EXPECT_EQ(runs[i].err, "kuvo: " + path(i).string() + "\n  Port 34250 is the port of " + winner +
                                 ". Choose another one.\n");
    }
    std::set<std::string> kept;
    for (const auto& entry : fs::directory_iterator(home / "recipes")) kept.insert(entry.path().filename());
    ASSERT_EQ(kept.size(), 1u) << "round " << round;
  }
}

TEST_F(TwoAtOnce, StartsOfANewAppShareOneSetOfSecrets) {
  constexpr std::size_t starts = 4;
  HttpServer app;
  app.serve("/health", HttpReply::with_body("ok"));
  kuvo::test::write_file(home / "recipes" / "keyed.yaml",
                         RecipeText{.id = "keyed",
                                    .port = app.port(),
                                    .ready = "/health",
                                    .environment = "      TOKEN: \"${KEYED_TOKEN}\"\n",
                                    .x_kuvo_end = "  secrets:\n    KEYED_TOKEN: 24\n"}
                             .text());
  FakeRuntime fake;
  fake.install("podman");
  fake.answer("podman", {"info"}, kuvo::test::FakeAnswer::fails(125, "no socket"));
  fake.answer_listing("podman", kuvo::test::ListingStyle::podman_4, {});
  fake.record_env({"TOKEN"});
  fake.activate();
  const fs::path settings = home / "apps" / "keyed" / ".env";
  for (int round = 0; round < static_cast<int>(rounds); ++round) {
    fs::remove_all(home / "apps");
    fake.clear_calls();
    const auto runs = run_together(starts, [](std::size_t) { return std::vector<std::string>{"start", "keyed"}; });
    for (const KuvoRun& run : runs) ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = kuvo::test::read_file(settings);
    const auto at = text.find("KEYED_TOKEN=");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string secret = text.substr(at + 12, 48);
    std::size_t containers = 0;
    for (const auto& call : fake.calls("podman")) {
      if (call.args.empty() || call.args[0] != "run") continue;
      ++containers;
      EXPECT_EQ(call.env.at("TOKEN"), secret) << "round " << round;
    }
    EXPECT_EQ(containers, starts);
    if (HasFailure()) break;
  }
}

}  // namespace
