#include "base/private_entries.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "kuvo/utf8.hpp"

namespace kuvo {

namespace fs = std::filesystem;

namespace {

constexpr mode_t others_write = S_IWGRP | S_IWOTH;
constexpr mode_t others_any = S_IRWXG | S_IRWXO;

std::string shown(const fs::path& path) { return visible_text(path.native()); }

std::string another_users(const fs::path& path) {
  return shown(path) + " belongs to another user of this computer, so the Kuvo does not use it: they could "
                       "change what it holds. Look at what it holds, then move it out of the way (sudo mv " +
         shown(path) + " " + shown(path) + ".moved) and try again.";
}

std::string changed_by_others(const fs::path& path) {
  return shown(path) + " can be changed by other users of this computer, so the Kuvo does not use it. Let only "
                       "its owner change it (sudo chmod go-w " +
         shown(path) + ") and try again.";
}

// The data folder's parents: none that another user owns or that every user may change
// (see unsafe_folder_above), either of which would let them put a data folder of their
// own in its place.
std::expected<void, std::string> check_parents(const fs::path& data_folder) {
  std::error_code error;
  const fs::path absolute = fs::absolute(data_folder, error).lexically_normal();
  if (error) return {};
  const auto unsafe = unsafe_folder_above(absolute, S_IWOTH);
  if (!unsafe) return {};
  return std::unexpected("The data folder " + shown(data_folder) + " lies in " + shown(unsafe->folder) + ", which " +
                         (unsafe->another_users ? "belongs to another user of this computer"
                                                : "other users of this computer can change") +
                         ": they could put a data folder of their own in its place. Name a data folder in a "
                         "folder of your own with KUVO_HOME and try again.");
}

// keep_private, taking the permissions `taken` away from the group and others where the
// entry is the user's own.
std::expected<void, std::string> keep_private_as(const fs::path& path, const struct stat& info, mode_t taken) {
  const uid_t user = ::geteuid();
  if (info.st_uid != user && info.st_uid != 0) return std::unexpected(another_users(path));
  if (info.st_uid != user) {
    if ((info.st_mode & others_write) != 0) return std::unexpected(changed_by_others(path));
    return {};
  }
  // Made by an earlier version under a loose umask, say.
  const auto taken_away = take_permissions(path, info, taken);
  // On a disk that cannot be changed, nobody else can change the entry either.
  if (!taken_away && (info.st_mode & others_write) != 0 && taken_away.error() != EROFS) {
    return std::unexpected(changed_by_others(path));
  }
  return {};
}

}  // namespace

std::optional<UnsafeFolder> unsafe_folder_above(const fs::path& folder, mode_t writers) {
  fs::path whole = folder;
  // "/home/me/data/" names the folder "data" as well, not a folder below it.
  while (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
  fs::path at = whole.root_path();
  for (const fs::path& part : whole.relative_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (info.st_uid != ::geteuid() && info.st_uid != 0) return UnsafeFolder{at, true};
      if ((info.st_mode & writers) != 0 && (info.st_mode & S_ISVTX) == 0) return UnsafeFolder{at, false};
    }
    at /= part;
  }
  return std::nullopt;
}

std::expected<void, int> take_permissions(const fs::path& path, const struct stat& info, mode_t taken) {
  if ((info.st_mode & taken) == 0) return {};
  if (::chmod(path.c_str(), info.st_mode & 07777 & ~taken) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, std::string> keep_private(const fs::path& path, const struct stat& info) {
  return keep_private_as(path, info, others_write);
}

std::expected<void, std::string> keep_private(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return keep_private(path, info);
}

std::expected<void, std::string> check_private_folders(const fs::path& data_folder, const fs::path& inside) {
  if (auto parents = check_parents(data_folder); !parents) return parents;
  fs::path folder = data_folder;
  for (auto part = inside.begin();; ++part) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return {};
    if (auto kept = keep_private_as(folder, info, others_any); !kept) return kept;
    if (part == inside.end()) return {};
    folder /= *part;
  }
}

std::expected<void, int> make_private_folders(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(ENOTDIR);
  }
  if (errno != ENOENT) return std::unexpected(errno);
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = make_private_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), S_IRWXU) != 0) {
    // Made by another command meanwhile: as good, if it is a folder.
    if (errno == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return std::unexpected(errno);
  }
  // The umask may have taken some of the owner's permissions away.
  if (::chmod(folder.c_str(), S_IRWXU) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace kuvo
