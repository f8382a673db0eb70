#include "base/folder_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(TryLockEntry, TakesAFreeLockAndNeverWaits) {
  kuvo::test::TempDir root;
  kuvo::test::write_file(root / "folder" / "file", "x");
  for (const fs::path& entry : {root / "folder", root / "folder" / "file"}) {
    auto first = kuvo::try_lock_entry(entry);
    ASSERT_TRUE(first && *first) << entry;
    // Held, also by this program: none, at once.
    const auto second = kuvo::try_lock_entry(entry);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
    first->reset();
    const auto again = kuvo::try_lock_entry(entry);
    EXPECT_TRUE(again && *again);
  }
  // The waiting lock of a folder is the same lock.
  {
    const auto held = kuvo::lock_folder(root / "folder");
    ASSERT_TRUE(held.has_value());
    const auto tried = kuvo::try_lock_entry(root / "folder");
    EXPECT_TRUE(tried && !*tried);
  }
  // A link is not followed, a missing entry is an error, and a named pipe with no writer
  // does not hold the caller up.
  fs::create_symlink(root / "folder", root / "link");
  EXPECT_EQ(kuvo::try_lock_entry(root / "link").error(), ELOOP);
  EXPECT_EQ(kuvo::try_lock_entry(root / "missing").error(), ENOENT);
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  const auto pipe = kuvo::try_lock_entry(root / "pipe");
  EXPECT_TRUE(pipe && *pipe);
}

}  // namespace
