// logs and doctor as a user runs them, against the real Podman or Docker of this machine:
// an added app with a helper, each saying lines of its own, made from the test image in
// the local registry. Everything the test makes is named after this process and removed
// again at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "e2e_engine.hpp"
#include "kuvo/runner.hpp"
#include "kuvo_process.hpp"
#include "podman_env.hpp"
#include "podman_helpers.hpp"
#include "test_support.hpp"

namespace {

using kuvo::test::KuvoRun;
using kuvo::test::run_kuvo;

// An app whose own container says a line and serves the test page, with a helper "db"
// that says two lines and waits.
std::string recipe_text(const std::string& id, std::uint16_t port) {
  return "services:\n"
         "  " + id + ":\n"
         "    image: " + kuvo::test::kTestImage + "\n"
         "    command:\n"
         "      - sh\n"
         "      - -c\n"
         "      - \"echo app-started; exec httpd -f -p 8080 -h /www\"\n"
         "    ports:\n"
         "      - \"127.0.0.1:${VORLET_PORT}:8080\"\n"
         "    depends_on:\n"
         "      - db\n"
         "  db:\n"
         "    image: " + kuvo::test::kTestImage + "\n"
         "    command:\n"
         "      - sh\n"
         "      - -c\n"
         "      - \"echo helper-line-one; echo helper-line-two; exec sleep 100000\"\n"
         "x-kuvo:\n"
         "  format: 2\n"
         "  id: " + id + "\n"
         "  name: Logs test\n"
         "  category: Test\n"
         "  summary: \"Made by the logs test.\"\n"
         "  port: " + std::to_string(port) + "\n"
         "  ready: /health\n";
}

class RealRuntimeLogsAndDoctor : public ::testing::Test {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_E2E();
    kuvo::test::write_recipe(home.path(), id, recipe_text(id, kuvo::test::free_port()));
  }

  void TearDown() override {
    kuvo::test::remove_from_runtime(runner, engine.program, {"vorlet-" + id, "vorlet-" + id + "-db"}, {},
                                    {"vorlet-" + id + "_default"});
  }

  const kuvo::test::E2eEngine& engine = kuvo::test::e2e_engine();
  const std::string id = "e2e-logs-" + std::to_string(::getpid());
  kuvo::ProgramRunner runner{true};
  kuvo::test::TempDir home;
  kuvo::test::ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
};

TEST_F(RealRuntimeLogsAndDoctor, LogsOfTheAppAndOfItsHelper) {
  KuvoRun started = run_kuvo({"start", id});
  ASSERT_EQ(started.status, 0) << started.out << started.err;

  KuvoRun app_logs = run_kuvo({"logs", id});
  EXPECT_EQ(app_logs.status, 0) << app_logs.err;
  EXPECT_EQ(app_logs.out, "app-started\n\nThese are the logs of Logs test itself. Its helpers: kuvo logs " + id +
                              " <db>\n");

  KuvoRun helper_logs = run_kuvo({"logs", id, "db"});
  EXPECT_EQ(helper_logs.status, 0) << helper_logs.err;
  EXPECT_EQ(helper_logs.out, "helper-line-one\nhelper-line-two\n");

  KuvoRun unknown = run_kuvo({"logs", id, "cache"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "kuvo: Logs test has no helper \"cache\". It has: db.\n");

  // Removed: its logs are gone with it.
  ASSERT_EQ(run_kuvo({"remove", id}).status, 0);
  KuvoRun gone = run_kuvo({"logs", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "kuvo: Logs test is not installed.\n");
}

TEST_F(RealRuntimeLogsAndDoctor, DoctorShowsTheDataFolderTheRecipesAndTheRuntimesVersion) {
  auto version = runner.run_program(engine.program, {"--version"}, 15);
  ASSERT_TRUE(version.has_value());
  std::string version_text = version->output;
  while (!version_text.empty() && (version_text.back() == '\n' || version_text.back() == ' ')) version_text.pop_back();
  ASSERT_TRUE(version_text.starts_with(engine.docker ? "Docker version " : "podman version ")) << version_text;

  KuvoRun doctor = run_kuvo({"doctor"});
  EXPECT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_EQ(doctor.err, "");
  EXPECT_EQ(doctor.out, "Data:    " + home.path().string() + "\nRecipes: 4 built in, 1 added on this computer\n" +
                            "Runtime: " + engine.display_name + " (" + version_text + ")\n");

  KuvoRun setup = run_kuvo({"setup"});
  EXPECT_EQ(setup.status, 0) << setup.err;
  EXPECT_EQ(setup.out, std::string(engine.display_name) + " is running. Nothing to set up.\n");
}

}  // namespace
