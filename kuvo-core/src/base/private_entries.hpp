#pragma once
// What the Kuvo keeps in the data folder is the user's alone (not part of the public API):
// settings with their secrets, the recipes whose images it runs, origin files whose
// addresses may carry access tokens, the list of shelves, the update's downloads. Every
// folder it makes there is 0700 and every file 0600, whatever the umask. A folder there
// that others may look into, or a file that others may change, is made the user's alone
// when it is the user's own (one an earlier version made under a loose umask); an entry of
// another user, or one that others may change and the user cannot make private, is
// refused with a sentence that names it and the mend. No such entry is used as it is.
//
// The checks look at entries by their paths. Once a folder is the user's alone, no other
// user can put anything into it or rename what it holds, so the path names afterwards what
// was checked. That holds from the data folder down; above it, a folder that every user
// may change (without the sticky bit of /tmp) or that another user owns would let them put
// a data folder of their own in its place, so the data folder is refused there.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kuvo {

// The file at `path` with the metadata `info` (links followed) as a command may use it:
// nothing when only the user may change it, or made so (the group's and others' write
// permission taken away) when it is the user's own. One that others may read is left as it
// is: its folder, the user's alone, keeps it from them. An entry of the system's
// administrator that only the administrator may change is used as it is. Anything else
// gives the sentence that refuses it.
std::expected<void, std::string> keep_private(const std::filesystem::path& path, const struct stat& info);

// Takes the permission bits `taken` away from the entry at `path` with the metadata
// `info`, one of the user's own; nothing to do when it has none of them. The system's
// error number when they could not be taken away.
std::expected<void, int> take_permissions(const std::filesystem::path& path, const struct stat& info, mode_t taken);

// keep_private for the entry that `path` names now. A missing entry, or one that cannot
// be looked at, is no refusal: using it fails with the system's own words.
std::expected<void, std::string> keep_private(const std::filesystem::path& path);

// The folders a command is about to use: the data folder's parents (none that another
// user may change), the data folder, then each folder of `inside` (a path relative to it,
// "apps/gitea") as far as they are there, each as keep_private looks at a file, except that
// a folder of the user's own loses every permission of the group and others (0700).
std::expected<void, std::string> check_private_folders(const std::filesystem::path& data_folder,
                                                       const std::filesystem::path& inside = {});

// A folder above `folder` that would let someone other than the user put a folder of
// their own in the place of the next one on the way: one that another user owns (the
// system's administrator aside), or one that they may write in (any of the permission
// bits `writers` set) without the sticky bit that keeps the entries of /tmp their owners'
// own. The first such folder from the root down, and whether another user owns it; none
// when every folder is safe. Links on the way are followed; a folder that cannot be looked
// at is passed over (using the path then fails with the system's own words).
struct UnsafeFolder {
  std::filesystem::path folder;
  bool another_users = false;  // otherwise others may write in it
};
std::optional<UnsafeFolder> unsafe_folder_above(const std::filesystem::path& folder, mode_t writers);

// Makes the folder with its missing parents, each one made the user's alone (0700, also
// where the umask would give more or less). A folder that is there is left as it is. The
// system's error number when one cannot be made (ENOTDIR when a file is in the way).
std::expected<void, int> make_private_folders(const std::filesystem::path& folder);

}  // namespace kuvo
