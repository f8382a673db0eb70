// The app's lock and its tokens: what a token of a command that ended leaves, what a
// stop or a removal deletes, and that the lock of every app keeps every app's lock.
#include "apps/app_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "engine_host.hpp"
#include "test_support.hpp"

namespace kuvo {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::write_file;

class AppLockTest : public ::testing::Test {
 protected:
  AppLock lock() const {
    auto taken = AppLock::take(data.path(), "alpha", true);
    if (!taken) throw std::runtime_error("no lock");
    return std::move(*taken);
  }
  AppToken token(TokenKind kind) const {
    auto made = AppToken::make(lock(), kind);
    if (!made) throw std::runtime_error("no token");
    return std::move(*made);
  }
  fs::path folder() const { return data / "apps" / "alpha"; }

  test::TempDir data;
};

TEST_F(AppLockTest, ATokenLivesAsLongAsItsCommand) {
  // Left by commands that were killed: nobody holds them, and the next lock clears them.
  write_file(folder() / ".running.tmp-Ab12Cd", "");
  write_file(folder() / ".backup.tmp-Ef34Gh", "");
  write_file(folder() / ".running.tmp-notes", "not a token\n");
  EXPECT_FALSE(lock().under_way(TokenKind::backup));
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{".running.tmp-notes"});

  std::optional<AppToken> start = token(TokenKind::start);
  std::optional<AppToken> backup = token(TokenKind::backup);
  EXPECT_EQ(names_in(folder()).size(), 3u);
  const AppLock held = lock();
  EXPECT_TRUE(held.under_way(TokenKind::start));
  EXPECT_TRUE(held.under_way(TokenKind::backup));
  EXPECT_TRUE(start->still_there());
  start.reset();
  backup.reset();
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{".running.tmp-notes"});
}

TEST_F(AppLockTest, EndingTheAppTakesEveryTokenAndTheMarker) {
  AppToken start = token(TokenKind::start);
  AppToken backup = token(TokenKind::backup);
  write_file(folder() / "running", "");
  lock().end_app();
  EXPECT_FALSE(start.still_there());
  EXPECT_FALSE(backup.still_there());
  EXPECT_FALSE(lock().marker_present());
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{});

  // Settled, a start's token is the marker, which outlives the start.
  {
    AppToken settled = token(TokenKind::start);
    settled.settle();
  }
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"running"});
  const auto every = EveryAppLock::take(data.path());
  ASSERT_TRUE(every);
  every->end_app("alpha");
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{});
}

TEST_F(AppLockTest, TheLockOfEveryAppHoldsEachAppsLock) {
  std::optional<EveryAppLock> every;
  every.emplace(*EveryAppLock::take(data.path()));
  std::atomic<bool> taken = false;
  std::thread other([this, &taken] {
    const auto one = AppLock::take(data.path(), "alpha", true);
    taken = one.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken);
  every.reset();
  other.join();
  EXPECT_TRUE(taken);
  // An app without a folder is held by the lock of every app alone, and makes none.
  const auto bare = AppLock::take(data.path(), "beta", false);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_folder());
  EXPECT_FALSE(fs::exists(data / "apps" / "beta"));
  EXPECT_EQ(AppToken::make(*bare, TokenKind::start).error(), ENOENT);
}

// A start is refused while the app is restored, and after a restore that was cut short,
// until a restore has ended whole: it would make new secrets over half the data.
TEST_F(AppLockTest, AStartWaitsForARestoreThatEndsWhole) {
  const Recipe recipe = test::sample_recipe("alpha", 31001);
  std::optional<AppToken> restore = token(TokenKind::restore);
  ASSERT_TRUE(lock().mark_restore("/backups/alpha-2026-03-09-1405").has_value());
  EXPECT_EQ(make_start_token(lock(), recipe).error(),
            "alpha is being restored right now, so it is not started over the data being written. Start it once the "
            "restore has ended: kuvo start alpha");
  // A stop ends the restore, and its mark stays.
  lock().end_app();
  EXPECT_FALSE(restore->still_there());
  EXPECT_EQ(lock().restore_cut_short(), "/backups/alpha-2026-03-09-1405");
  EXPECT_EQ(make_start_token(lock(), recipe).error(),
            "alpha was not fully restored. Run the restore again: kuvo restore alpha /backups/alpha-2026-03-09-1405");
  ASSERT_TRUE(lock().unmark_restore().has_value());
  EXPECT_EQ(lock().restore_cut_short(), std::nullopt);
  EXPECT_TRUE(make_start_token(lock(), recipe).has_value());
}

// Taken without making the folder, the lock makes nothing, not even the data folder: a
// stop or a removal on a computer where no app was ever started leaves nothing behind, and
// neither does a start that remove --everything overtook after it deleted the data folder.
TEST_F(AppLockTest, WithoutMakingTheFolderNothingIsMade) {
  const fs::path fresh = data / "fresh";
  const auto bare = AppLock::take(fresh, "alpha", false);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_folder());
  EXPECT_FALSE(bare->marker_present());
  EXPECT_FALSE(bare->under_way(TokenKind::start));
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
}  // namespace kuvo
