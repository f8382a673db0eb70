// Two or more `kuvo` programs at once on one data folder, as when the tray resumes apps
// or changes the shelves while the user types a command: every success that a program
// reports must be true of the files it leaves, round after round.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime.hpp"
#include "http_server.hpp"
#include "kuvo_process.hpp"
#include "recipe_texts.hpp"
#include "stateful_podman.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::FakeRuntime;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::KuvoRun;
using kuvo::test::RecipeText;
using kuvo::test::StatefulPodman;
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
  fake.keep_containers("podman");
  fake.record_env({"TOKEN"});
  fake.activate();
  const fs::path settings = home / "apps" / "keyed" / ".env";
  for (int round = 0; round < static_cast<int>(rounds); ++round) {
    fs::remove_all(home / "apps");
    fake.keep_containers("podman");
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
    // One container: each start looks at the containers under the app's lock.
    EXPECT_EQ(containers, 1u) << "round " << round;
    if (HasFailure()) break;
  }
}

// An app of the test's own, on a Podman that keeps its containers, that answers one and
// a half seconds after it is asked: long enough for a stop or a removal to come while a
// start waits.
class StartAndStop : public TwoAtOnce {
 protected:
  StartAndStop() {
    app.serve("/health", HttpReply::with_body("ok").after(std::chrono::milliseconds(1500)));
    kuvo::test::write_file(home / "recipes" / "slow.yaml",
                           RecipeText{.id = "slow", .port = app.port(), .name = "Slow", .ready = "/health"}.text());
    // Installed and stopped, as the rounds begin.
    const KuvoRun started = kuvo::test::run_kuvo({"start", "slow"});
    EXPECT_EQ(started.status, 0) << started.err;
    const KuvoRun stopped = kuvo::test::run_kuvo({"stop", "slow"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    stopped_podman = podman.snapshot();
  }

  // Installed and stopped, with no marker.
  void stopped_again() {
    podman.restore(stopped_podman);
    fs::remove(marker);
  }

  HttpServer app;
  StatefulPodman podman{{.change = "0.3"}};
  kuvo::test::ScopedEnv path{"PATH", podman.path_value()};
  const fs::path marker = home / "apps" / "slow" / "running";
  std::map<std::string, std::string> stopped_podman;
};

TEST_F(StartAndStop, AStopOrRemovalWhileAStartWaitsLeavesNoMarker) {
  const std::string ended = "kuvo: Slow was stopped or removed while it was starting, so the start ends here. "
                            "To start it again: kuvo start slow\n";
  struct Case {
    std::string command, said, state_after;
  };
  const std::vector<Case> cases = {
      {"remove", "Slow is removed. Its data volumes and settings are kept.\n", "gone"},
      {"stop", "Slow is stopped.\n", "exited"},
  };
  for (const Case& c : cases) {
    stopped_again();
    const std::size_t asked_before = app.requests("/health");
    KuvoRun start;
    std::thread starting([&] { start = kuvo::test::run_kuvo({"start", "slow"}); });
    // The start has started the container and waits for the app's first answer.
    for (int i = 0; i < 1000 && app.requests("/health") == asked_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const KuvoRun other = kuvo::test::run_kuvo({c.command, "slow"});
    starting.join();
    EXPECT_EQ(other.status, 0) << c.command << ": " << other.err;
    EXPECT_EQ(other.out, c.said) << c.command;
    EXPECT_EQ(start.status, 1) << c.command << ": " << start.out;
    EXPECT_EQ(start.err, ended) << c.command;
    EXPECT_FALSE(fs::exists(marker)) << c.command;
    EXPECT_EQ(podman.state_of("vorlet-slow"), c.state_after) << c.command;
    // The start's pending marker is gone too.
    EXPECT_EQ(kuvo::test::names_in(marker.parent_path()), std::vector<std::string>{".env"}) << c.command;
  }
}

TEST_F(StartAndStop, TheMarkerSaysWhatWasDoneLast) {
  // Starts from the tray, stops and removals from a terminal, each begun some time after
  // the first: whatever order they take, the app has its marker exactly when its container
  // runs, so that the next resume brings back what was running and nothing that was
  // stopped or removed.
  const std::vector<std::string> start = {"start", "slow"};
  const std::vector<std::string> stop = {"stop", "slow"};
  const std::vector<std::string> remove = {"remove", "slow"};
  struct Launch {
    std::vector<std::string> words;
    int after_ms;
  };
  const std::vector<std::vector<Launch>> rounds_of = {
      {{start, 0}, {stop, 600}},
      {{stop, 0}, {start, 100}},
      {{start, 0}, {remove, 600}},
      {{start, 0}, {start, 200}, {stop, 700}},
      {{start, 0}, {stop, 0}, {remove, 0}, {start, 0}},
      {{stop, 0}, {start, 0}, {start, 400}},
      {{start, 0}, {stop, 300}, {start, 900}},
  };
  for (std::size_t round = 0; round < rounds_of.size(); ++round) {
    stopped_again();
    const std::vector<Launch>& launches = rounds_of[round];
    std::vector<KuvoRun> runs(launches.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < launches.size(); ++i) {
      threads.emplace_back([&, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(launches[i].after_ms));
        runs[i] = kuvo::test::run_kuvo(launches[i].words);
      });
    }
    for (std::thread& thread : threads) thread.join();
    const std::string state = podman.state_of("vorlet-slow");
    EXPECT_EQ(fs::exists(marker), state == "running") << "round " << round << ": " << state;
    // Each ended by itself, with success or a sentence (a start after the removal finds
    // no container to start, a removal after another one finds nothing to remove).
    for (const KuvoRun& run : runs) EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status << run.err;
    if (HasFailure()) break;
  }
}

}  // namespace
