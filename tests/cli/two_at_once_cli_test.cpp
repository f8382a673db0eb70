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
