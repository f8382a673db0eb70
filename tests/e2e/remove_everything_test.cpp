// remove --everything as a user runs it, against the real Podman or Docker of this
// machine.
//
// The command removes the containers, volumes, images and networks of every app in the
// recipe list: the built-in apps and the test's own added apps. The test therefore runs
// only when the runtime holds nothing of the built-in apps, and its own apps use an image
// name of their own, so that nothing that other tests or people made is touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kuvo/app_maintenance.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo_process.hpp"
#include "e2e_engine.hpp"
#include "podman_env.hpp"
#include "podman_helpers.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using kuvo::test::free_port;
using kuvo::test::KuvoRun;
using kuvo::test::RecipeText;
using kuvo::test::run_kuvo;
using kuvo::test::ScopedEnv;
using kuvo::test::TempDir;
using kuvo::test::write_recipe;

const std::string closing =
    "Every app and its data are removed. Uninstall the Kuvo, and Podman if nothing else needs it, the way you "
    "installed them.\n";

// One container with one volume, or (with a helper) two containers, a volume each and
// the app's default network.
std::string recipe_text(const std::string& id, std::uint16_t port, const std::string& image, bool helper) {
  return RecipeText{.id = id,
                    .port = port,
                    .name = "Everything test",
                    .category = "Test",
                    .summary = "\"Made by the remove test.\"",
                    .image = image,
                    .inner_port = 8080,
                    .ready = "/health",
                    .top_name = true,
                    .container_name = false,
                    .helpers = helper ? "  db:\n"
                                        "    image: " + image + "\n"
                                        "    command:\n"
                                        "      - sleep\n"
                                        "      - \"100000\"\n"
                                        "    volumes:\n"
                                        "      - db:/db\n"
                                      : "",
                    .helper_volumes = helper ? "  db:\n    name: vorlet-" + id + "-db\n" : "",
                    .format = helper ? 2 : 1}
      .text();
}

class RealRuntimeRemoveEverything : public ::testing::Test {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_E2E();
    // Nothing of the built-in apps may be on this runtime: the command would remove it.
    auto listed = kuvo::list_containers(runner, program);
    ASSERT_TRUE(listed.has_value());
    for (const kuvo::Recipe& recipe : kuvo::builtin_recipes()) {
      for (const std::string& name : kuvo::app_container_names(recipe)) {
        if (listed->contains(name)) GTEST_SKIP() << "this runtime holds the container " << name;
      }
      for (const std::string& volume : kuvo::app_data_volumes(recipe)) {
        if (has_volume(volume)) GTEST_SKIP() << "this runtime holds " << volume;
      }
      for (const std::string& network : kuvo::app_networks(recipe)) {
        if (has_network(network)) GTEST_SKIP() << "this runtime holds " << network;
      }
    }
    // An image name of the test's own: "rmi" takes only this name away.
    ASSERT_TRUE(runtime_ok({"tag", kuvo::test::kLocalTestImage, image}));
    tagged = true;
  }

  void TearDown() override {
    for (const std::string& id : {first, second}) {
      kuvo::test::remove_from_runtime(runner, program, {"vorlet-" + id, "vorlet-" + id + "-db"},
                                     {"vorlet-" + id + "-data", "vorlet-" + id + "-db"},
                                     kuvo::test::app_network_names(id));
    }
    if (tagged) (void)runtime_ok({"rmi", image});
  }

  bool runtime_ok(const std::vector<std::string>& args) {
    return kuvo::run_runtime_command(runner, program, args).has_value();
  }
  // Asked as a test that knows each runtime would: Docker answers "volume inspect".
  bool has_volume(const std::string& volume) {
    return runtime_ok({"volume", kuvo::test::e2e_engine().docker ? "inspect" : "exists", volume});
  }
  bool has_network(const std::string& name) { return runtime_ok({"network", "inspect", name}); }
  bool has_image(const std::string& name) {
    return runtime_ok({"image", kuvo::test::e2e_engine().docker ? "inspect" : "exists", name});
  }

  const std::string program = kuvo::test::e2e_engine().program;

  const std::string pid = std::to_string(::getpid());
  const std::string first = "e2e-all-a" + pid;
  const std::string second = "e2e-all-b" + pid;
  const std::string image = "localhost/kuvo-e2e-everything-" + pid + ":1";
  bool tagged = false;
  kuvo::ProgramRunner runner{true};
  TempDir scratch;
};

TEST_F(RealRuntimeRemoveEverything, AFolderNamedWithKuvoHomeIsKeptAndEverythingElseGoes) {
  const fs::path data = scratch / "kuvo data";
  ScopedEnv kuvo_home{"KUVO_HOME", data.string()};
  write_recipe(data, first, recipe_text(first, free_port(), image, false));
  write_recipe(data, second, recipe_text(second, free_port(), image, true));
  for (const std::string& id : {first, second}) {
    KuvoRun started = run_kuvo({"start", id});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
  }
  // One of them stopped: it goes too.
  ASSERT_TRUE(runtime_ok({"stop", "vorlet-" + first}));

  // Without "--yes": counted, nothing removed.
  for (const std::vector<std::string>& line : {std::vector<std::string>{"remove", "--everything"},
                                               std::vector<std::string>{"remove", "--everything", "yes"}}) {
    KuvoRun asked = run_kuvo(line);
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out,
              "This removes for good: 3 containers and 3 data volumes with everything saved in the apps.\n"
              "Back up what you want to keep first: kuvo backup <app>\n"
              "To go ahead: kuvo remove --everything --yes\n");
  }
  auto listed = kuvo::list_containers(runner, program);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->contains("vorlet-" + first));
  EXPECT_TRUE(listed->contains("vorlet-" + second + "-db"));

  KuvoRun removed = run_kuvo({"remove", "--everything", "--yes"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.err, "");
  EXPECT_EQ(removed.out, "The data folder " + data.string() +
                             " was named with KUVO_HOME, so it is left for you to delete.\n" + closing);

  listed = kuvo::list_containers(runner, program);
  ASSERT_TRUE(listed.has_value());
  for (const std::string& name : {"vorlet-" + first, "vorlet-" + second, "vorlet-" + second + "-db"}) {
    EXPECT_FALSE(listed->contains(name)) << name;
  }
  for (const std::string& volume : {"vorlet-" + first + "-data", "vorlet-" + second + "-data",
                                    "vorlet-" + second + "-db"}) {
    EXPECT_FALSE(has_volume(volume)) << volume;
  }
  for (const std::string& id : {first, second}) {
    EXPECT_FALSE(has_network("vorlet-" + id + "_home")) << id;
  }
  EXPECT_FALSE(has_image(image));
  tagged = false;
  // The image under its own name is still there for the other tests.
  EXPECT_TRUE(has_image(kuvo::test::kLocalTestImage));
  // The folder and its recipes stay.
  EXPECT_TRUE(fs::exists(data / ("recipes/" + first + ".yaml")));
  EXPECT_TRUE(fs::exists(data / ("apps/" + second + "/.env")));

  // Once more: nothing is left to count.
  KuvoRun empty = run_kuvo({"remove", "--everything"});
  EXPECT_TRUE(empty.out.starts_with("This removes for good: 0 containers and 0 data volumes")) << empty.out;
}

TEST_F(RealRuntimeRemoveEverything, TheDotVorletFolderUnderHomeIsDeleted) {
  const fs::path home = scratch / "home";
  const fs::path data = home / ".vorlet";
  ScopedEnv no_kuvo_home{"KUVO_HOME", std::nullopt};
  ScopedEnv home_env{"HOME", home.string()};
  write_recipe(data, first, recipe_text(first, free_port(), image, false));
  KuvoRun started = run_kuvo({"start", first});
  ASSERT_EQ(started.status, 0) << started.out << started.err;

  KuvoRun asked = run_kuvo({"remove", "--everything"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, "This removes for good: 1 containers and 1 data volumes with everything saved in the apps, "
                       "and the folder " + data.string() + ".\n"
                       "Back up what you want to keep first: kuvo backup <app>\n"
                       "To go ahead: kuvo remove --everything --yes\n");
  EXPECT_TRUE(fs::exists(data));

  KuvoRun removed = run_kuvo({"remove", "--everything", "--yes"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, closing);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(home));
  EXPECT_FALSE(has_volume("vorlet-" + first + "-data"));
  tagged = false;
}

}  // namespace
