// The helpers around an app's data volumes: which volumes an app has, which volumes the
// runtime holds, the backup folder's stamp and default place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "kuvo/app_maintenance.hpp"
#include "kuvo/apps.hpp"
#include "maintenance_fixture.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace kuvo {
namespace {

using test::FakeAnswer;
using test::FakeRuntime;
using test::recipe_with_volumes;

using Names = std::vector<std::string>;

// The app's own volumes come first in mount order, then each helper's in helper order. A volume
// mounted by both the app and a helper, here "vorlet-alpha-files", is listed once, at its first
// place.
TEST(AppDataVolumes, AppServiceFirstThenHelpersEachOnce) {
  Recipe recipe = recipe_with_volumes("alpha", 31001, {"db", "cache"}, {"vorlet-alpha-data", "vorlet-alpha-files"},
                                      {{"vorlet-alpha-db", "vorlet-alpha-files"}, {"vorlet-alpha-cache"}});
  EXPECT_EQ(app_data_volumes(recipe),
            (Names{"vorlet-alpha-data", "vorlet-alpha-files", "vorlet-alpha-db", "vorlet-alpha-cache"}));
  // A recipe given no app volumes yields an empty list even though it declares a helper.
  EXPECT_EQ(app_data_volumes(recipe_with_volumes("beta", 31002, {"db"}, {})), Names{});
  // The built-in recipes mount what they declare.
  for (const Recipe& builtin : builtin_recipes()) {
    Names declared;
    for (const RecipeVolume& volume : builtin.volumes) declared.push_back(volume.name);
    Names mounted = app_data_volumes(builtin);
    // Both sides are sorted, so only the names are compared and not their order; a name repeated
    // on one side still shows as a mismatch.
    std::sort(declared.begin(), declared.end());
    std::sort(mounted.begin(), mounted.end());
    EXPECT_EQ(mounted, declared) << builtin.id;
  }
}

TEST(CheckVolumeExists, YieldsEachExistingVolumeInTurn) {
  FakeRuntime fake;
  fake.activate();
  fake.install("podman");
  // This shorter answer covers every name that has no answer of its own, so "a" and "c" report
  // exit 1 and only "b" and "d" exist.
  fake.answer("podman", {"volume", "exists"}, FakeAnswer::exits(1));
  fake.answer("podman", {"volume", "exists", "b"}, FakeAnswer::exits(0));
  fake.answer("podman", {"volume", "exists", "d"}, FakeAnswer::exits(0));
  ProgramRunner runner{true};
  const Names volumes = {"a", "b", "c", "d"};
  // check_volume_exists moves this span past every name it asks about, which lets the next call
  // resume after the last hit.
  std::span<const std::string> remaining = volumes;
  EXPECT_EQ(check_volume_exists(remaining, runner, "podman"), "b");
  // Finding "b" uses up "a" and "b", which leaves "c" and "d".
  EXPECT_EQ(remaining.size(), 2u);
  EXPECT_EQ(check_volume_exists(remaining, runner, "podman"), "d");
  EXPECT_EQ(check_volume_exists(remaining, runner, "podman"), std::nullopt);
  // Across the three calls each name is asked about exactly once, in list order.
  EXPECT_EQ(test::call_lines(fake.calls("podman")),
            (Names{"volume exists a", "volume exists b", "volume exists c", "volume exists d"}));
  // A runtime that cannot be run has no volume.
  remaining = volumes;
  EXPECT_EQ(check_volume_exists(remaining, runner, "no-such-runtime-here"), std::nullopt);
}

// A stamp is the UTC year-month-day plus hour and minute, and seconds within the minute are
// dropped: 59 gives 0000, not 0001. Any moment before the epoch, even a year earlier, gives the
// epoch's stamp. The cases cover both leap days and a year-2100 date that is not a leap day.
TEST(BackupStamp, IsTheUtcMinute) {
  struct Case {
    std::int64_t seconds;
    std::string stamp;
  };
  const std::vector<Case> cases = {
      {1773065159, "2026-03-09-1405"},
      {1709251140, "2024-02-29-2359"},
      {951868800, "2000-03-01-0000"},
      {946684799, "1999-12-31-2359"},
      {4107501000, "2100-02-28-1230"},
      {253402300799, "9999-12-31-2359"},
      {59, "1970-01-01-0000"},
      {0, "1970-01-01-0000"},
      {-1, "1970-01-01-0000"},
      {-86400 * 365, "1970-01-01-0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(backup_stamp(c.seconds), c.stamp) << c.seconds;
}

// The result is the data folder's parent plus a fixed folder name. Trailing slashes, doubled
// slashes and a trailing "." are dropped before the parent is taken.
TEST(DefaultBackupsFolder, LiesBesideTheDataFolder) {
  EXPECT_EQ(default_backups_folder("/home/ann/.vorlet"), fs::path("/home/ann/Veltmar AI Kuvo backups"));
  EXPECT_EQ(default_backups_folder("/home/ann/.vorlet/"), fs::path("/home/ann/Veltmar AI Kuvo backups"));
  EXPECT_EQ(default_backups_folder("some/data"), fs::path("some/Veltmar AI Kuvo backups"));
  EXPECT_EQ(default_backups_folder("/home/ann/.vorlet/."), fs::path("/home/ann/Veltmar AI Kuvo backups"));
  EXPECT_EQ(default_backups_folder("/home/ann/.vorlet//"), fs::path("/home/ann/Veltmar AI Kuvo backups"));
  EXPECT_EQ(default_backups_folder("/ann"), fs::path("/Veltmar AI Kuvo backups"));
  // A bare relative name, the root and the empty path have no parent folder to sit beside, so no
  // default is given for them.
  EXPECT_EQ(default_backups_folder("data"), std::nullopt);
  EXPECT_EQ(default_backups_folder("/"), std::nullopt);
  EXPECT_EQ(default_backups_folder(""), std::nullopt);
}

}  // namespace
}  // namespace kuvo
