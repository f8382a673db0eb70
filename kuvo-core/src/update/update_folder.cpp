// The data folder's "update" folder, the user's alone: what is fetched and unpacked there
// is what gets installed, so no other user of the computer may be able to put a folder or
// a file of their own in its place, nor in the place of any folder on the way to it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kuvo/files.hpp"
#include "kuvo/utf8.hpp"
#include "base/private_entries.hpp"
#include "update/update_steps.hpp"

namespace kuvo::update_steps {
namespace fs = std::filesystem;

namespace {

constexpr mode_t written_by_others = S_IWGRP | S_IWOTH;

std::string could_not_make(const fs::path& folder, int error) {
  return visible_text(folder.native()) + " could not be created: " + os_error_text(error);
}

std::string changed_by_others(const fs::path& folder) {
  return visible_text(folder.native()) +
         " can be changed by other users of this computer, so an update fetched there could be swapped for "
         "theirs, and nothing was fetched. Make it writable by its owner alone (chmod go-w " +
         visible_text(folder.native()) + "), then try again: kuvo update";
}

std::string owned_by_another(const fs::path& folder) {
  return visible_text(folder.native()) +
         " belongs to another user of this computer, so an update fetched there could be swapped for theirs, "
         "and nothing was fetched. Remove it, or use a data folder of your own (KUVO_HOME), then try again: "
         "kuvo update";
}

// Every folder above the data folder (its real path) belongs to this user or to the
// system, and no one else can write in it, not even the user's group, unless its sticky
// bit keeps them from renaming or removing what is not theirs (as in /tmp).
std::expected<void, std::string> check_folders_above(const fs::path& data_folder) {
  const auto unsafe = unsafe_folder_above(data_folder, written_by_others);
  if (!unsafe) return {};
  return std::unexpected(unsafe->another_users ? owned_by_another(unsafe->folder) : changed_by_others(unsafe->folder));
}

// A folder of this user's, which keeps only the permission bits in `keep`: others lose
// what they could do there. Stricter than the data folder's own check (keep_private): the
// system's folder is refused too, and a folder that cannot be made so ends the update. Not
// a folder, or another user's: why.
std::expected<void, std::string> keep_own(const fs::path& folder, mode_t keep, const fs::path& named) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(could_not_make(named, errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(could_not_make(named, ENOTDIR));
  if (info.st_uid != ::geteuid()) return std::unexpected(owned_by_another(folder));
  if (auto taken = take_permissions(folder, info, static_cast<mode_t>(07777 & ~keep)); !taken) {
    return std::unexpected(could_not_make(named, taken.error()));
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> private_update_folder(const fs::path& data_folder) {
  std::error_code error;
  // Made the user's alone, with its missing parents: under a loose umask they would
  // otherwise be refused below as folders that others can change.
  if (fs::symlink_status(data_folder, error).type() == fs::file_type::not_found) {
    if (auto made = make_private_folders(data_folder); !made) {
      return std::unexpected(could_not_make(data_folder / "update", made.error()));
    }
  }
  // The data folder may be a link (to another disk, say): its real place is checked.
  const fs::path real = fs::canonical(data_folder, error);
  if (error) return std::unexpected(could_not_make(data_folder / "update", error.value()));
  const fs::path folder = real / "update";
  if (auto above = check_folders_above(real); !above) return std::unexpected(above.error());
  // Others lose their writing in the data folder first, so that the "update" folder in it
  // stays the one looked at below.
  if (auto own = keep_own(real, static_cast<mode_t>(07777 & ~written_by_others), folder); !own) {
    return std::unexpected(own.error());
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::unlink(folder.c_str()) != 0) {
    return std::unexpected(could_not_make(folder, errno));
  }
  if (auto made = make_private_folders(folder); !made) return std::unexpected(could_not_make(folder, made.error()));
  if (auto own = keep_own(folder, 0700, folder); !own) return std::unexpected(own.error());
  return folder;
}

}  // namespace kuvo::update_steps
