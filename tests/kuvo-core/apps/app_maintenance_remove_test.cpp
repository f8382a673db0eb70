// remove <app> and remove --everything against a fake runtime on PATH: the calls they make,
// in order, what they write and what they leave in the data folder. The end-to-end test
// runs the same against real Podman.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_host.hpp"
#include "fake_runtime.hpp"
#include "kuvo/app_maintenance.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/kuvo.hpp"
#include "maintenance_fixture.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace kuvo {
namespace {

using test::call_lines;
using test::FakeAnswer;
using test::listing_call;
using test::ListingStyle;
using test::recipe_with_volumes;
using test::TestHost;
using test::write_file;

using Line = std::vector<std::string>;
using Calls = std::vector<std::string>;

// The closing line of remove --everything --yes. The tests expect it on linux, and also on macos
// when the runtime is Docker.
const std::string closing_elsewhere =
    "Every app and its data are removed. Uninstall the Kuvo, and Podman if nothing else needs it, the way you "
    "installed them.";
// The closing line the tests expect on macos and windows when the runtime is Podman.
const std::string closing_machine =
    "Every app and its data are removed. Podman's machine still takes disk space: \"podman machine rm\" gives it "
    "back. Then uninstall the Kuvo and Podman in the list of installed apps.";

// Alpha has the helpers db and cache, and its last argument adds vorlet-alpha-db, which the volume
// checks ask for right after vorlet-alpha-data. Beta has no helpers and two volumes. Together the
// recipes name four volumes, and the everything tests check for each of them in this order.
std::vector<Recipe> two_apps() {
  return {
      recipe_with_volumes("alpha", 31001, {"db", "cache"}, {"vorlet-alpha-data"}, {{"vorlet-alpha-db"}, {}}),
      recipe_with_volumes("beta", 31002, {}, {"vorlet-beta-data", "vorlet-beta-files"}),
  };
}

// SetUp makes "volume exists" exit 1 for every name, so no volume counts as present unless a test
// calls volume_exists. It also creates the .vorlet data folder, so that the folder exists before
// any command runs.
class RemoveTest : public test::FakePodmanTest {
 protected:
  void SetUp() override {
    FakePodmanTest::SetUp();
    fake.answer("podman", {"volume", "exists"}, FakeAnswer::exits(1));
    data_folder = data.path() / ".vorlet";
    fs::create_directories(data_folder);
  }

  void listing(const std::vector<std::pair<std::string, std::string>>& names_and_states) {
    fake.answer_listing("podman", ListingStyle::podman_4, test::containers_in(names_and_states));
  }
  // This answer is keyed on a prefix that includes the volume name, so only that volume exits 0.
  // The general answer from SetUp still applies to every other name.
  void volume_exists(const std::string& volume) {
    fake.answer("podman", {"volume", "exists", volume}, FakeAnswer::exits(0));
  }

  // os is copied into the host's os_word. It decides which closing line remove --everything
  // prints, and linux is the default.
  std::expected<void, std::string> run(const Line& line, const std::string& os = "linux") {
    TestHost& made = new_host(data_folder, two_apps());
    made.os_word = os;
    Host host = made.host();
    return run_command(host, line);
  }

  // Tests may point this at another folder before calling run, and every later run then builds its
  // host on the new folder.
  fs::path data_folder;
};

// ---------------------------------------------------------------------------------------
// One app

TEST_F(RemoveTest, OneAppRemovesItsContainersInAnyStateAndKeepsItsData) {
  // Alpha's containers are listed running and exited. The cache helper has no container, and beta
  // is listed so that the test can show it is left alone.
  listing({{"vorlet-alpha", "running"}, {"vorlet-alpha-db", "exited"}, {"vorlet-beta", "running"}});
  // The app's own network, the one an earlier version made for it (another app's old
  // container still on it), and another app's.
  fake.answer("podman", {"network", "ls"}, FakeAnswer::prints("h1\tvorlet-alpha_home\nf1\tvorlet-alpha\nb1\tvorlet-beta_home\n"));
  // By default no container sits on any network, so nothing has to be disconnected before a
  // network is removed.
  fake.answer("podman", {"ps", "-a", "--filter"}, FakeAnswer::prints(""));
  // Only the older vorlet-alpha network holds a container. That container, vorlet-old, must be
  // disconnected before the network can be removed.
  fake.answer("podman", {"ps", "-a", "--filter", "network=vorlet-alpha"}, FakeAnswer::prints("vorlet-old\n"));
  // The settings file must survive the removal, while the running marker next to it must go.
  write_file(data_folder / "apps" / "alpha" / ".env", "SECRET=1\n");
  write_file(data_folder / "apps" / "alpha" / "running", "");
  // Entries after the app word are ignored, "--everything" among them.
  for (const Line& line : {Line{"remove", "alpha"}, Line{"remove", "alpha", "--everything", "--yes"}}) {
    // Calls are cleared on each pass, so both command lines must produce the same sequence of
    // calls on their own.
    fake.clear_calls();
    auto result = run(line);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(output(), "The alpha is removed. Its data volumes and settings are kept.\n");
    // The helper that is not in the list (cache) is not asked for. The app's networks go,
    // by id, each once what is on it left it.
    EXPECT_EQ(call_lines(fake.calls("podman")),
              (Calls{listing_call, "rm -f -v vorlet-alpha", "rm -f -v vorlet-alpha-db", test::network_listing_call,
                     "ps -a --filter network=vorlet-alpha_home --format {{.Names}}", "network rm h1",
                     "ps -a --filter network=vorlet-alpha --format {{.Names}}", "network disconnect f1 vorlet-old",
                     "network rm f1"}));
  }
  EXPECT_FALSE(fs::exists(data_folder / "apps" / "alpha" / "running"));
  EXPECT_EQ(test::read_file(data_folder / "apps" / "alpha" / ".env"), "SECRET=1\n");
}

TEST_F(RemoveTest, OneAppRefusals) {
  // Only alpha's db helper is listed, and beta has no containers at all. Beta's running marker is
  // therefore stale.
  listing({{"vorlet-alpha-db", "exited"}});
  write_file(data_folder / "apps" / "beta" / "running", "");
  struct Case {
    Line line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"remove"}, "Usage: kuvo remove <app>"},
      {{"remove", "gamma"}, "Unknown app \"gamma\". Choose: alpha, beta."},
      // "--yes" first, or "--everything" in another place, is an app word like any other.
      {{"remove", "--yes", "--everything"}, "Unknown app \"--yes\". Choose: alpha, beta."},
      {{"remove", "--Everything"}, "Unknown app \"--Everything\". Choose: alpha, beta."},
      {{"remove", "beta"}, "The beta is not installed."},
  };
  for (const Case& c : cases) {
    auto result = run(c.line);
    // The size of the command line is printed on failure to show which case failed.
    ASSERT_FALSE(result.has_value()) << c.line.size();
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(output(), "");
  }
  // Nothing was removed in the runtime; the marker of the app whose containers are gone
  // (removed behind the Kuvo's back) went, so that no resume installs it again.
  for (const std::string& call : call_lines(fake.calls("podman"))) EXPECT_EQ(call, listing_call);
  // Refusing beta as not installed also deletes its stale marker.
  EXPECT_FALSE(fs::exists(data_folder / "apps" / "beta" / "running"));
}

// All three of alpha's containers are listed, but removal stops at vorlet-alpha-db. The cache
// container is never reached, and nothing is written to the terminal.
TEST_F(RemoveTest, OneAppStopsAtTheFirstFailedRemoval) {
  listing({{"vorlet-alpha", "running"}, {"vorlet-alpha-db", "running"}, {"vorlet-alpha-cache", "running"}});
  fake.answer("podman", {"rm", "-f", "-v", "vorlet-alpha-db"}, FakeAnswer::fails(2, "Error: container is busy"));
  write_file(data_folder / "apps" / "alpha" / "running", "");
  auto result = run(Line{"remove", "alpha"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "\"podman rm -f -v vorlet-alpha-db\" failed.\n    It said: Error: container is busy");
  EXPECT_EQ(call_lines(fake.calls("podman")),
            (Calls{listing_call, "rm -f -v vorlet-alpha", "rm -f -v vorlet-alpha-db"}));
  // The marker went before the containers.
  EXPECT_FALSE(fs::exists(data_folder / "apps" / "alpha" / "running"));
  EXPECT_EQ(output(), "");
}

// The listing fails before anything is counted or removed, for one app and for everything alike.
TEST_F(RemoveTest, WithoutARuntimeNothingIsDone) {
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: no connection"));
  for (const Line& line : {Line{"remove", "alpha"}, Line{"remove", "--everything"}}) {
    auto result = run(line);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("No usable container runtime was found.\n")) << result.error();
  }
  // The data folder is untouched when the runtime is missing.
  EXPECT_TRUE(fs::exists(data_folder));
}

// ---------------------------------------------------------------------------------------
// Everything

TEST_F(RemoveTest, EverythingWithoutYesOnlyCounts) {
  // vorlet-other belongs to no recipe, so only three containers are counted: alpha, alpha-db and
  // beta. Of the four volumes, only vorlet-alpha-db and vorlet-beta-files exist, which gives a
  // count of 2.
  listing({{"vorlet-alpha", "running"}, {"vorlet-alpha-db", "exited"}, {"vorlet-beta", "created"},
           {"vorlet-other", "running"}});
  volume_exists("vorlet-alpha-db");
  volume_exists("vorlet-beta-files");
  struct Case {
    fs::path folder;
    std::string folder_part;
  };
  // A folder not named .vorlet cannot be deleted by the command, so the count leaves out the
  // folder part for it.
  const fs::path named = data.path() / "kuvo-data";
  fs::create_directories(named);
  for (const Case& c : {Case{data_folder, ", and the folder " + data_folder.string()}, Case{named, ""}}) {
    fake.clear_calls();
    // run() builds the host on data_folder, so this switches each case to its own folder.
    data_folder = c.folder;
    // "--yes" anywhere but third does not confirm.
    for (const Line& line : {Line{"remove", "--everything"}, Line{"remove", "--everything", "--Yes"},
                             Line{"remove", "--everything", "now", "--yes"}}) {
      auto result = run(line);
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(output(), "This removes for good: 3 containers and 2 data volumes with everything saved in the apps" +
                              c.folder_part +
                              ".\nBack up what you want to keep first: kuvo backup <app>\n"
                              "To go ahead: kuvo remove --everything --yes\n");
    }
    // Only the listing and the volume tests run, every volume of every app in order.
    const Calls one_run = {listing_call,
                           "volume exists vorlet-alpha-data",
                           "volume exists vorlet-alpha-db",
                           "volume exists vorlet-beta-data",
                           "volume exists vorlet-beta-files"};
    Calls expected;
    // Three command lines per folder, each repeating the listing and the four volume checks.
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), one_run.begin(), one_run.end());
    EXPECT_EQ(call_lines(fake.calls("podman")), expected);
    EXPECT_TRUE(fs::exists(c.folder));
  }
}

TEST_F(RemoveTest, EverythingWithYesRemovesInOrderAndDeletesTheDotVorletFolder) {
  // Only vorlet-alpha-data and vorlet-beta-files exist, so those two are the only volumes removed.
  // The containers are removed whatever their state.
  listing({{"vorlet-alpha", "running"}, {"vorlet-alpha-db", "exited"}, {"vorlet-beta", "created"}});
  volume_exists("vorlet-alpha-data");
  volume_exists("vorlet-beta-files");
  // Images and networks that cannot be removed do not stop anything. Two networks of one
  // name both go, by id (by name the runtime refuses either as ambiguous).
  fake.answer("podman", {"rmi"}, FakeAnswer::fails(2, "Error: image is in use"));
  // Two networks share the name vorlet-alpha_home, and "x other" belongs to no app. The calls
  // below take the ids as d1 and then d2, although the listing gives d2 first.
  fake.answer("podman", {"network", "ls"}, FakeAnswer::prints("d2\tvorlet-alpha_home\nd1\tvorlet-alpha_home\nx\tother\n"));
  fake.answer("podman", {"ps", "-a", "--filter"}, FakeAnswer::prints(""));
  fake.answer("podman", {"network", "rm"}, FakeAnswer::fails(1, "Error: no such network"));
  write_file(data_folder / "apps" / "alpha" / ".env", "SECRET=1\n");
  write_file(data_folder / "recipes" / "gamma.yaml", "x\n");

  // Words after --yes are ignored.
  auto result = run(Line{"remove", "--everything", "--yes", "extra"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(output(), closing_elsewhere + "\n");
  // The order is listing, volume checks, containers, existing volumes, then images and networks.
  // The image removal is tried four times, once for each container the recipes name: alpha, db,
  // cache and beta. The failures of rmi and network rm do not stop the command.
  EXPECT_EQ(call_lines(fake.calls("podman")), (Calls{
                                                  listing_call,
                                                  "volume exists vorlet-alpha-data",
                                                  "volume exists vorlet-alpha-db",
                                                  "volume exists vorlet-beta-data",
                                                  "volume exists vorlet-beta-files",
                                                  "rm -f -v vorlet-alpha",
                                                  "rm -f -v vorlet-alpha-db",
                                                  "rm -f -v vorlet-beta",
                                                  "volume rm -f vorlet-alpha-data",
                                                  "volume rm -f vorlet-beta-files",
                                                  "rmi localhost/kuvo-test:1",
                                                  "rmi localhost/kuvo-test:1",
                                                  "rmi localhost/kuvo-test:1",
                                                  "rmi localhost/kuvo-test:1",
                                                  test::network_listing_call,
                                                  "ps -a --filter network=d1 --format {{.Names}}",
                                                  "network rm d1",
                                                  "ps -a --filter network=d2 --format {{.Names}}",
                                                  "network rm d2",
                                              }));
  // The whole .vorlet folder is deleted, including recipes the two apps do not use, but the folder
  // that holds it stays.
  EXPECT_FALSE(fs::exists(data_folder));
  EXPECT_TRUE(fs::exists(data.path()));
}

TEST_F(RemoveTest, EverythingWithYesLeavesAFolderNamedWithKuvoHome) {
  listing({});
  // A folder not named .vorlet is treated as named with KUVO_HOME, so it is emptied of markers but
  // kept.
  data_folder = data.path() / "kuvo-home";
  write_file(data_folder / "recipes" / "gamma.yaml", "x\n");
  struct Case {
    std::string os;
    std::string closing;
  };
  // The same folder serves all three systems. The files are written again on each pass, since the
  // previous pass removed them.
  for (const Case& c : {Case{"linux", closing_elsewhere}, Case{"macos", closing_machine},
                        Case{"windows", closing_machine}}) {
    // Running markers, the tokens of a start, a backup and a restore, and the mark of a
    // restore cut short, whose data goes: none is left for the next resume to bring a
    // removed app back by, nor to refuse its next start.
    for (const char* id : {"alpha", "beta"}) {
      for (const char* name : {"running", ".running.tmp-Ab12Cd", ".backup.tmp-Ef34Gh", ".restore.tmp-Gh56Ij",
                               "restoring"}) {
        write_file(data_folder / "apps" / id / name, "");
      }
      write_file(data_folder / "apps" / id / ".env", "VORLET_PORT=31001\n");
    }
    auto result = run(Line{"remove", "--everything", "--yes"}, c.os);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(output(), "The data folder " + data_folder.string() +
                            " was named with KUVO_HOME, so it is left for you to delete.\n" + c.closing + "\n")
        << c.os;
    for (const char* id : {"alpha", "beta"}) {
      // Only the settings file is left in each app folder.
      EXPECT_EQ(test::names_in(data_folder / "apps" / id), std::vector<std::string>{".env"}) << c.os;
    }
  }
  // Recipe files in a kept folder are left alone.
  EXPECT_EQ(test::read_file(data_folder / "recipes" / "gamma.yaml"), "x\n");
}

// Docker has no "volume exists" (it prints its usage and exits 1, as below): its volumes
// are asked for with "volume inspect", so they are counted and go.
TEST_F(RemoveTest, EverythingWithDockerRemovesItsVolumesAndEndsWithTheUninstallText) {
  // Without Podman on PATH, the runtime has to be Docker. A real podman found elsewhere would be
  // chosen first, so the test is skipped in that case.
  fake.uninstall("podman");
  if (!fake.really_missing("podman")) GTEST_SKIP() << "a podman lies in one of the runner's fixed folders";
  fake.answer_listing("docker", ListingStyle::docker, test::containers_in({{"vorlet-beta", "exited"}}));
  // Docker rejects "volume exists" in the same way whatever the volume name.
  fake.answer("docker", {"volume", "exists"}, FakeAnswer::fails(1, "docker: unknown command: docker volume exists"));
  // By default "volume inspect" reports no volume. The next line makes vorlet-beta-files the only
  // one that exists.
  fake.answer("docker", {"volume", "inspect"}, FakeAnswer::fails(1, "Error response from daemon: no such volume"));
  fake.answer("docker", {"volume", "inspect", "vorlet-beta-files"}, FakeAnswer::prints("[{}]\n"));
  ASSERT_TRUE(run(Line{"remove", "--everything"}, "macos"));
  EXPECT_TRUE(output().starts_with("This removes for good: 1 containers and 1 data volumes ")) << output();
  fake.clear_calls();
  auto result = run(Line{"remove", "--everything", "--yes"}, "macos");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(output(), closing_elsewhere + "\n");
  const Calls calls = call_lines(fake.calls("docker"));
  // The first five Docker calls are the listing and the four volume inspections. The container
  // removal and the one volume removal follow right after them.
  EXPECT_EQ(Calls(calls.begin() + 5, calls.begin() + 7), (Calls{"rm -f -v vorlet-beta", "volume rm -f vorlet-beta-files"}));
}

TEST_F(RemoveTest, EverythingStopsAtTheFirstFailedRemoval) {
  struct Case {
    std::vector<std::string> prefix;
    std::string error;
    std::string last_call;
  };
  // The first case fails on the very first container. The second lets every container go and fails
  // on vorlet-beta-data, the only volume that exists.
  const std::vector<Case> cases = {
      {{"rm", "-f", "-v", "vorlet-alpha"}, "\"podman rm -f -v vorlet-alpha\" failed.\n    It said: Error: busy",
       "rm -f -v vorlet-alpha"},
      {{"volume", "rm"}, "\"podman volume rm -f vorlet-beta-data\" failed.\n    It said: Error: busy",
       "volume rm -f vorlet-beta-data"},
  };
  for (const Case& c : cases) {
    fake.clear_calls();
    listing({{"vorlet-alpha", "running"}, {"vorlet-beta", "running"}});
    volume_exists("vorlet-beta-data");
    fake.answer("podman", c.prefix, FakeAnswer::fails(2, "Error: busy"));
    auto result = run(Line{"remove", "--everything", "--yes"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(call_lines(fake.calls("podman")).back(), c.last_call);
    EXPECT_EQ(output(), "");
    // A failure leaves the data folder in place and prints no closing line.
    EXPECT_TRUE(fs::exists(data_folder));
    // Restores success for this prefix, so the next case gets past it to its own failure.
    fake.answer("podman", c.prefix, FakeAnswer::exits(0));
  }
}

TEST_F(RemoveTest, EverythingCountsAContainerOrVolumeOfTwoRecipesOnce) {
  // Two recipes may name the same volume; it is counted and removed once.
  std::vector<Recipe> recipes = two_apps();
  // A second recipe with the id alpha, and alpha-x, both name vorlet-alpha-x-data. The volume and
  // the vorlet-alpha container are each counted once.
  recipes.push_back(recipe_with_volumes("alpha-x", 31003, {}, {"vorlet-alpha-x-data"}));
  recipes.push_back(recipe_with_volumes("alpha", 31004, {}, {"vorlet-alpha-x-data"}));
  listing({{"vorlet-alpha", "running"}});
  volume_exists("vorlet-alpha-x-data");
  // Uses its own host, since run() always builds from two_apps().
  TestHost host_of_case(data_folder, recipes);
  Host host = host_of_case.host();
  auto result = run_command(host, Line{"remove", "--everything"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(host_of_case.output().starts_with("This removes for good: 1 containers and 1 data volumes"))
      << host_of_case.output();
}

// Users move the data folder to another disk and link it back: remove --everything
// deletes the folder the link leads to, and the link, and says where. A link to a folder
// that holds the link itself is refused before anything is removed.
TEST_F(RemoveTest, EverythingThroughALinkedDataFolder) {
  listing({{"vorlet-alpha", "running"}});
  const fs::path moved = data.path() / "other disk" / "kuvo data";
  // The real .vorlet is removed so that a link can take its place.
  fs::remove_all(data_folder);
  write_file(moved / "apps" / "alpha" / ".env", "SECRET=1\n");
  write_file(moved / "recipes" / "gamma.yaml", "x\n");
  fs::create_directory_symlink(moved, data_folder);

  auto counted = run(Line{"remove", "--everything"});
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_TRUE(output().starts_with("This removes for good: 1 containers and 0 data volumes with everything saved in "
                                   "the apps, and the folder " + moved.string() + " that " + data_folder.string() +
                                   " leads to.\n"))
      << output();
  auto removed = run(Line{"remove", "--everything", "--yes"});
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(output(), "The data folder " + moved.string() + ", which " + data_folder.string() +
                          " led to, is deleted, and so is the link.\n" + closing_elsewhere + "\n");
  EXPECT_FALSE(fs::exists(moved));
  // symlink_status looks at the link itself rather than its target, so this checks that the link
  // is gone too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_folder)));
  // Only the target folder is deleted; the folder it sat in stays.
  EXPECT_TRUE(fs::exists(moved.parent_path()));

  // Linked to the folder it lies in (as the home folder holds ".vorlet"): refused, and
  // nothing is removed or made.
  fake.clear_calls();
  // The link now leads to the very folder it lies in.
  fs::create_directory_symlink(data.path(), data_folder);
  for (const Line& line : {Line{"remove", "--everything"}, Line{"remove", "--everything", "--yes"}}) {
    auto refused = run(line);
    ASSERT_FALSE(refused.has_value());
    const std::string resolved = fs::canonical(data.path()).string();
    EXPECT_EQ(refused.error(), data_folder.string() + " leads to " + resolved + ", a folder that holds " +
                                   data_folder.string() + " itself, so deleting it would delete far more than the "
                                   "Kuvo's data. Nothing was removed. Let " + data_folder.string() +
                                   " lead to a folder that holds only the Kuvo's data, then try again: kuvo remove "
                                   "--everything");
  }
  // The refusal comes before even the listing.
  EXPECT_TRUE(call_lines(fake.calls("podman")).empty());
  // The link and the emptied "other disk" folder are both still there.
  EXPECT_EQ(test::names_in(data.path()), (std::vector<std::string>{".vorlet", "other disk"}));
}

// A missing data folder is not an error: the command finishes with its usual closing line.
TEST_F(RemoveTest, AFolderAlreadyGoneCountsAsDeleted) {
  listing({});
  fs::remove_all(data_folder);
  auto result = run(Line{"remove", "--everything", "--yes"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(output(), closing_elsewhere + "\n");
}

// The last part of the path must be exactly ".vorlet", with a trailing slash allowed and letter
// case counted. The root and the empty path are refused.
TEST(DataFolderIsRemovable, OnlyAFolderNamedDotVorlet) {
  EXPECT_TRUE(data_folder_is_removable("/home/ann/.vorlet"));
  EXPECT_TRUE(data_folder_is_removable("/home/ann/.vorlet/"));
  EXPECT_TRUE(data_folder_is_removable(".vorlet"));
  EXPECT_FALSE(data_folder_is_removable("/home/ann/.vorlet/data"));
  EXPECT_FALSE(data_folder_is_removable("/home/ann/vorlet"));
  EXPECT_FALSE(data_folder_is_removable("/home/ann/.Vorlet"));
  EXPECT_FALSE(data_folder_is_removable("/"));
  EXPECT_FALSE(data_folder_is_removable(""));
}

}  // namespace
}  // namespace kuvo
