// The container listing read from the real Podman of this machine: containers in every
// state it shows, with and without the fingerprint label.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kuvo/runner.hpp"
#include "kuvo/runtime.hpp"
#include "podman_env.hpp"

namespace kuvo {
namespace {

class RealPodmanListing : public testing::Test {
 protected:
  // Runs only where the Podman end-to-end tests are switched on.
  void SetUp() override { KUVO_REQUIRE_PODMAN_E2E(); }

  void TearDown() override {
    // Every recorded name is removed whether or not it was ever created, and the result is
    // ignored, so a test that stopped midway still leaves nothing behind.
    for (const std::string& name : made) (void)run_runtime_command(runner, "podman", runtime_args::remove_container(name));
  }

  // Names carry this process's id so that parallel runs do not collide. A name is recorded before
  // any container exists, so TearDown covers it even if the run fails.
  std::string name(const std::string& what) {
    std::string full = "kuvo-runtime-test-" + std::to_string(::getpid()) + "-" + what;
    made.push_back(full);
    return full;
  }

  void podman(std::vector<std::string> args) {
    auto done = run_runtime_command(runner, "podman", args);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  ProgramRunner runner{true};
  std::vector<std::string> made;
};

TEST_F(RealPodmanListing, StatesAndFingerprints) {
  const std::string running = name("running"), created = name("created"), exited = name("exited"),
                    paused = name("paused");
  const std::string image = test::kLocalTestImage;
  // One container per state: running (detached), created (never started), exited (runs `true` and
  // ends), paused (no recipe label).
  podman({"run", "-d", "--name", running, "--label", "vorlet.app=n8n", "--label", "vorlet.recipe=0123456789abcdef",
          image});
  podman({"create", "--name", created, "--label", "vorlet.recipe=00ff", image});
  podman({"run", "--name", exited, "--label", "vorlet.recipe=ABC", image, "true"});
  podman({"run", "-d", "--name", paused, image});
  podman({"pause", paused});

  auto listed = list_containers(runner, "podman");
  ASSERT_TRUE(listed.has_value());
  // The recipe label comes back exactly as set ("ABC" keeps its case). A container without it gets
  // "".
  EXPECT_EQ(listed->at(running), (ContainerEntry{"running", "0123456789abcdef"}));
  EXPECT_EQ(listed->at(created), (ContainerEntry{"created", "00ff"}));
  EXPECT_EQ(listed->at(exited), (ContainerEntry{"exited", "ABC"}));
  EXPECT_EQ(listed->at(paused), (ContainerEntry{"paused", ""}));

  // On this machine the runtime search settles on Podman and carries the same listing.
  auto choice = find_runtime(runner);
  ASSERT_TRUE(choice.has_value()) << choice.error();
  EXPECT_EQ(choice->kind.program, "podman");
  EXPECT_EQ(choice->containers.at(running).state, "running");
  EXPECT_TRUE(podman_is_installed(runner));
  EXPECT_TRUE(require_podman(runner).has_value());
}

}  // namespace
}  // namespace kuvo
