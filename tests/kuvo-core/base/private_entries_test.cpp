/*
 * Tests the private-entry helpers on real folders in temporary directories. make_private_folders
 * must create missing folders with mode 0700 whatever the umask, and leave existing ones alone.
 * check_private_folders walks a data folder and an app path below it: it tightens the user's own
 * folders and returns a full sentence when another user owns something, or could replace the data
 * folder. keep_private strips others' write permission from a file. Cases that chown to an id no
 * account has run only as root and are skipped otherwise.
 */
#include "base/private_entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::mode_of;
using kuvo::test::ScopedUmask;
using kuvo::test::TempDir;

// A user id that no account of this computer has: what "another user" owns.
constexpr uid_t stranger = 4242;

// Builds the whole refusal sentence expected for an entry of another user, with the path in it
// twice, so errors are compared as complete texts.
std::string another_users(const fs::path& path) {
  return path.string() +
         " belongs to another user of this computer, so the Kuvo does not use it: they could change what it "
         "holds. Look at what it holds, then move it out of the way (sudo mv " +
         path.string() + " " + path.string() + ".moved) and try again.";
}

// Umask 0277 clears the owner's write bit too, so a 0700 folder made through the umask alone would
// end at 0500. Every mask must still give 0700.
TEST(MakePrivateFolders, EveryFolderMadeIsTheUsersAloneWhateverTheUmask) {
  for (const mode_t mask : {mode_t{000}, mode_t{022}, mode_t{0277}}) {
    TempDir root;
    fs::create_directory(root / "kept");
    fs::permissions(root / "kept", fs::perms(0755));
    {
      const ScopedUmask umask(mask);
      ASSERT_TRUE(kuvo::make_private_folders(root / "kept" / "data" / "apps" / "gitea")) << mask;
      // Asking again for folders that now exist must succeed and change nothing.
      ASSERT_TRUE(kuvo::make_private_folders(root / "kept" / "data" / "apps")) << mask;
    }
    for (const fs::path& made : {root / "kept" / "data", root / "kept" / "data" / "apps",
                                 root / "kept" / "data" / "apps" / "gitea"}) {
      EXPECT_EQ(mode_of(made), 0700u) << mask << " " << made;
    }
    // A folder that was there stays as it was.
    EXPECT_EQ(mode_of(root / "kept"), 0755u);
  }
  TempDir root;
  kuvo::test::write_file(root / "file", "x");
  // A regular file in the path fails with ENOTDIR, whether it is the last name or a folder above
  // one.
  EXPECT_EQ(kuvo::make_private_folders(root / "file").error(), ENOTDIR);
  EXPECT_EQ(kuvo::make_private_folders(root / "file" / "below").error(), ENOTDIR);
}

// The folders of the user's own lose every permission of the group and others; a file
// loses only their write permission (its folder keeps it from their eyes); what another
// user owns, and a data folder that others could replace, is refused.
TEST(CheckPrivateFolders, MakesTheUsersOwnPrivateAndRefusesWhatOthersControl) {
  // An empty refusal means the check must succeed. modes_after is checked after refusals too, and
  // needs_root marks cases that chown.
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> make;
    std::string refusal;  // with "<root>" for the folder's path
    std::vector<std::pair<std::string, mode_t>> modes_after;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"loose folders of the user's own",
       [](const fs::path& root) {
         fs::create_directories(root / "home" / "data" / "apps" / "gitea");
         for (const char* folder : {"home/data", "home/data/apps", "home/data/apps/gitea"}) {
           fs::permissions(root / folder, fs::perms::all);
         }
         // "apps" is set back to 0755 after all three were opened to 0777, so the case covers a
         // fully open folder and one only others can read; all three end at 0700.
         fs::permissions(root / "home" / "data" / "apps", fs::perms(0755));
       },
       "",
       {{"home/data", 0700}, {"home/data/apps", 0700}, {"home/data/apps/gitea", 0700}}},
      {"a parent every user may change",
       [](const fs::path& root) {
         fs::create_directories(root / "home" / "data");
         // World-writable without the sticky bit, any user may rename or remove the data folder
         // inside, so the check refuses and leaves the parent at 0777.
         fs::permissions(root / "home", fs::perms::all);
       },
       "The data folder <root>/home/data lies in <root>/home, which other users of this computer can change: they "
       "could put a data folder of their own in its place. Name a data folder in a folder of your own with "
       "KUVO_HOME and try again.",
       {{"home", 0777}}},
      {"a parent every user may change, with the sticky bit of /tmp",
       [](const fs::path& root) {
         fs::create_directories(root / "home" / "data");
         // With the sticky bit only an entry's owner may rename or remove it, so the same open
         // parent is accepted and data is tightened to 0700.
         fs::permissions(root / "home", fs::perms::all | fs::perms::sticky_bit);
       },
       "",
       {{"home", 01777}, {"home/data", 0700}}},
      {"a parent of another user",
       [](const fs::path& root) {
         fs::create_directories(root / "home" / "data");
         // chown to another id needs root, which is why this case sets needs_root.
         ASSERT_EQ(::chown((root / "home").c_str(), stranger, stranger), 0);
       },
       "The data folder <root>/home/data lies in <root>/home, which belongs to another user of this computer: "
       "they could put a data folder of their own in its place. Name a data folder in a folder of your own with "
       "KUVO_HOME and try again.",
       {},
       true},
      {"an app folder of another user",
       [](const fs::path& root) {
         fs::create_directories(root / "home" / "data" / "apps" / "gitea");
         ASSERT_EQ(::chown((root / "home" / "data" / "apps" / "gitea").c_str(), stranger, stranger), 0);
       },
       another_users("<root>/home/data/apps/gitea"),
       {},
       true},
      {"a missing app folder below a loose one",
       [](const fs::path& root) {
         // Only "apps" exists, opened to 0777, and "gitea" is missing; the check still succeeds
         // and tightens "apps" to 0700.
         fs::create_directories(root / "home" / "data" / "apps");
         fs::permissions(root / "home" / "data" / "apps", fs::perms::all);
       },
       "",
       {{"home/data/apps", 0700}}},
  };
  for (const Case& c : cases) {
    // Root-only cases are skipped, so an ordinary user runs four of the six.
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir root;
    c.make(root.path());
    // The data folder is root/home/data, and the app path apps/gitea is taken relative to it.
    const auto checked = kuvo::check_private_folders(root / "home" / "data", fs::path("apps") / "gitea");
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      std::string wanted = c.refusal;
      // Replaces every "<root>" placeholder, 6 characters long, with the temporary root's path,
      // searching again from the start after each replacement.
      for (std::size_t at; (at = wanted.find("<root>")) != std::string::npos;) wanted.replace(at, 6, root.path());
      EXPECT_EQ(checked.error(), wanted) << c.name;
    }
    // Checked after a refusal as well, which shows the refused parent keeps its 0777.
    for (const auto& [path, mode] : c.modes_after) EXPECT_EQ(mode_of(root / path), mode) << c.name << " " << path;
  }
  // Named with a separator at its end, a loose data folder is still the data folder, not
  // a parent of it.
  TempDir root;
  fs::create_directory(root / "data");
  fs::permissions(root / "data", fs::perms::all);
  // With a trailing "/" the path's parent would be root/data itself. The check must still treat
  // root/data as the data folder and tighten it, not refuse it as an open parent.
  EXPECT_TRUE(kuvo::check_private_folders((root / "data").string() + "/"));
  EXPECT_EQ(mode_of(root / "data"), 0700u);
}

// 0666 loses only the group's and others' write bits and becomes 0644, 0644 stays, a missing file
// is accepted, and as root a file of another user is refused with the full sentence.
TEST(KeepPrivate, AFileOthersMayChangeIsMadeTheUsersOrRefused) {
  TempDir root;
  for (const char* name : {"loose", "readable", "theirs"}) kuvo::test::write_file(root / name, "x");
  fs::permissions(root / "loose", fs::perms(0666));
  fs::permissions(root / "readable", fs::perms(0644));
  EXPECT_TRUE(kuvo::keep_private(root / "loose"));
  EXPECT_EQ(mode_of(root / "loose"), 0644u);
  EXPECT_TRUE(kuvo::keep_private(root / "readable"));
  EXPECT_EQ(mode_of(root / "readable"), 0644u);
  EXPECT_TRUE(kuvo::keep_private(root / "missing"));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root / "theirs").c_str(), stranger, stranger), 0);
    EXPECT_EQ(kuvo::keep_private(root / "theirs").error(), another_users(root / "theirs"));
  }
}

}  // namespace
