#include "apps/running_marker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "kuvo/apps.hpp"
#include "kuvo/files.hpp"
#include "base/posix.hpp"

namespace kuvo {

namespace fs = std::filesystem;

AppHold::AppHold(const fs::path& data_folder, std::string_view app_id)
    : marker_(build_running_marker_path(data_folder, app_id)),
      lock_(lock_existing_folder(marker_.parent_path())) {}

void AppHold::forget_running_marker() const {
  // No folder when the lock was asked for: no start had begun, and one that begins now
  // comes after this stop or removal.
  if (!lock_ && lock_.error() == ENOENT) return;
  // A folder that cannot be locked is cleared all the same: the marker must go.
  remove_stale_temporary_files(marker_);
  std::error_code ignored;
  fs::remove(marker_, ignored);
}

PendingMarker::PendingMarker(const fs::path& data_folder, std::string_view app_id)
    : marker_(build_running_marker_path(data_folder, app_id)) {
  auto made = make_temporary_file(marker_);
  if (!made) return;
  // The marker is empty: only its name and its identity matter, not the descriptor.
  const posix::UniqueFd file(made->fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    (void)::unlink(made->path.c_str());
    return;
  }
  pending_ = std::move(made->path);
  device_ = info.st_dev;
  inode_ = info.st_ino;
}

PendingMarker::~PendingMarker() {
  if (!pending_.empty() && still_there()) (void)::unlink(pending_.c_str());
}

PendingMarker::PendingMarker(PendingMarker&& other) noexcept
    : marker_(std::move(other.marker_)),
      pending_(std::exchange(other.pending_, {})),
      device_(other.device_),
      inode_(other.inode_) {}

bool PendingMarker::still_there() const {
  struct stat info {};
  if (::lstat(pending_.c_str(), &info) != 0) return errno != ENOENT && errno != ENOTDIR;
  return info.st_dev == device_ && info.st_ino == inode_;
}

std::optional<PendingMarker::Held> PendingMarker::hold() const {
  Held held;
  if (auto lock = lock_existing_folder(marker_.parent_path())) held.lock = std::move(*lock);
  if (!pending_.empty() && !still_there()) return std::nullopt;
  return held;
}

void PendingMarker::settle() {
  if (pending_.empty()) return;
  if (::rename(pending_.c_str(), marker_.c_str()) == 0) pending_.clear();
}

}  // namespace kuvo
