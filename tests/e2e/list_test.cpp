// `kuvo list` against the real Podman or Docker of this machine: the built-in apps
// without containers, and apps whose containers were started by hand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kuvo/runner.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo_process.hpp"
#include "e2e_engine.hpp"
#include "podman_env.hpp"
#include "podman_helpers.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace {

using kuvo::test::free_port;
using kuvo::test::KuvoRun;
using kuvo::test::list_line;
using kuvo::test::RecipeText;
using kuvo::test::run_kuvo;
using kuvo::test::ScopedEnv;
using kuvo::test::TempDir;
using kuvo::test::write_file;
using kuvo::test::write_recipe;

// Builds a recipe whose address ends in "/index.html" and which has no data volume, so the list
// lines below expect that path after the port, and teardown has no volumes to remove.
std::string recipe_text(const std::string& id, std::uint16_t port) {
  return RecipeText{.id = id,
                    .port = port,
                    .name = "List test " + id,
                    .category = "Test",
                    .summary = "\"Made by the list test.\"",
                    .image = kuvo::test::kLocalTestImage,
                    .inner_port = 8080,
                    .ready = "/health",
                    .open = "/index.html",
                    .top_name = true,
                    .service = "app",
                    .data_volume = false}
      .text();
}

// SetUp skips each test unless end-to-end runs are enabled; TearDown removes each container
// recorded in made, with no volumes or networks.
class RealRuntimeList : public ::testing::Test {
 protected:
  void SetUp() override { KUVO_REQUIRE_E2E(); }

  void TearDown() override { kuvo::test::remove_from_runtime(runner, program, made, {}, {}); }

  void runtime(const std::vector<std::string>& args) {
    // The runner's error text is printed if the command fails; the ASSERT ends only this helper,
    // so callers carry on after a failure.
    auto done = kuvo::run_runtime_command(runner, program, args);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // Starts the app's container by hand, the way the start sequence names and labels it.
  void start_by_hand(const std::string& id, std::uint16_t published_port) {
    const std::string name = "vorlet-" + id;
    // Recorded before the run, so teardown also tries to remove a container whose start failed.
    made.push_back(name);
    // The app label carries the id that the list matches against the recipe; the recipe label is a
    // fixed value.
    std::vector<std::string> args = {"run", "-d", "--name", name, "--label", "vorlet.app=" + id,
                                      "--label", "vorlet.recipe=0123456789abcdef"};
    // A port of 0 publishes nothing, so the container runs but cannot be reached from the host.
    if (published_port != 0) {
      args.push_back("-p");
      // Maps the host port on loopback to 8080, the recipe's inner_port.
      args.push_back("127.0.0.1:" + std::to_string(published_port) + ":8080");
    }
    args.push_back(kuvo::test::kLocalTestImage);
    runtime(args);
  }

  // Runs the list until the output holds the line, or about 15 s have passed.
  KuvoRun list_until(const std::string& line) {
    KuvoRun run;
    // At most 60 tries, 250 ms apart, is about 15 s; the last run is returned even without the
    // line, so the caller's check prints its output.
    for (int attempt = 0; attempt < 60; ++attempt) {
      run = run_kuvo({"list"});
      if (run.out.find(line) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return run;
  }

  kuvo::ProgramRunner runner{true};
  const std::string program = kuvo::test::e2e_engine().program;
  std::vector<std::string> made;
  TempDir home;
  ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
};

TEST_F(RealRuntimeList, BuiltInAppsWithoutContainersAreNotInstalled) {
  auto listed = kuvo::list_containers(runner, program);
  ASSERT_TRUE(listed.has_value());
  // The expected output names these four apps, so any container of one of them on this machine
  // would change its line.
  for (const char* id : {"n8n", "gitea", "open-webui", "ollama"}) {
    if (listed->contains(std::string("vorlet-") + id)) GTEST_SKIP() << "this runtime holds a container of " << id;
  }
  KuvoRun run = run_kuvo({"list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "APP          STATE          ADDRESS\n"
            "n8n          not installed  http://127.0.0.1:35678/\n"
            "gitea        not installed  http://127.0.0.1:33009/\n"
            "open-webui   not installed  http://127.0.0.1:33000/\n"
            "ollama       not installed  http://127.0.0.1:31434/\n");
}

TEST_F(RealRuntimeList, ContainersStartedByHandShowTheirState) {
  // The pid suffix keeps the app names apart when several test processes share one runtime.
  const std::string pid = std::to_string(::getpid());
  const std::string answering = "e2e-list-a" + pid;
  const std::string silent = "e2e-list-b" + pid;
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  write_recipe(home.path(), answering, recipe_text(answering, port));
  // Its settings name another port than the recipe's, where nothing is published.
  write_recipe(home.path(), silent, recipe_text(silent, static_cast<std::uint16_t>(port + 1)));
  // The list is expected to show this .env port, not the recipe's port + 1, so the settings win
  // over the recipe.
  const std::uint16_t silent_port = free_port();
  write_file(home / ("apps/" + silent + "/.env"), "# Settings\nVORLET_PORT=" + std::to_string(silent_port) + "\n");

  // Nothing yet.
  KuvoRun before = run_kuvo({"list"});
  EXPECT_EQ(before.err, "");
  EXPECT_NE(before.out.find(list_line(answering, "not installed",
                                      "http://127.0.0.1:" + std::to_string(port) + "/index.html")),
            std::string::npos)
      << before.out;

  // Only the answering app is reachable, on the recipe's port; the silent one stays "starting"
  // because nothing answers at its address.
  start_by_hand(answering, port);
  start_by_hand(silent, 0);

  const std::string ready = list_line(answering, "ready", "http://127.0.0.1:" + std::to_string(port) + "/index.html");
  // The container needs time before its ready path answers, so a single list could still show
  // "starting".
  KuvoRun running = list_until(ready);
  EXPECT_EQ(running.status, 0);
  EXPECT_NE(running.out.find(ready), std::string::npos) << running.out;
  EXPECT_NE(running.out.find(list_line(silent, "starting",
                                       "http://127.0.0.1:" + std::to_string(silent_port) + "/index.html")),
            std::string::npos)
      << running.out;

  // A one-second grace keeps the stop short; a stopped container shows "exited" at once, so no
  // retry loop is needed.
  runtime({"stop", "-t", "1", "vorlet-" + answering});
  KuvoRun stopped = run_kuvo({"list"});
  EXPECT_NE(stopped.out.find(list_line(answering, "exited", "http://127.0.0.1:" + std::to_string(port) + "/index.html")),
            std::string::npos)
      << stopped.out;
}

}  // namespace
