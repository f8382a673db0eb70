#include "base/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/private_entries.hpp"

namespace kuvo {

std::expected<std::optional<FolderLock>, int> try_lock_entry(const std::filesystem::path& path) {
  auto opened = posix::open_file(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) return std::unexpected(opened.error());
  while (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
    if (errno != EINTR) return std::unexpected(errno);
  }
  return std::optional<FolderLock>(FolderLock(std::move(*opened)));
}

std::expected<FolderLock, int> lock_folder(const std::filesystem::path& folder) {
  if (auto made = make_private_folders(folder); !made) return std::unexpected(made.error());
  return lock_existing_folder(folder);
}

std::expected<FolderLock, int> lock_existing_folder(const std::filesystem::path& folder) {
  auto opened = posix::open_file(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!opened) return std::unexpected(opened.error());
  // The lock belongs to this open folder: a second open, also by another thread of this
  // program, waits for it like another program does.
  while (::flock(opened->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return FolderLock(std::move(*opened));
}

}  // namespace kuvo
