// How a tray program started after an update tells the tray that started it that it runs:
// one line in a file of the data folder's "update" folder that the old tray named.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kuvo/files.hpp"
#include "kuvo/update.hpp"
#include "kuvo/utf8.hpp"
#include "base/folder_lock.hpp"
#include "base/posix.hpp"
#include "update/update_steps.hpp"

namespace kuvo {
namespace fs = std::filesystem;

namespace {

// The one line the new program writes.
constexpr std::string_view started_word = "started\n";

}  // namespace

struct StartedFile::Held {
  fs::path path;
  // Holds the file's flock while the file lives: no cleanup of the "update" folder takes
  // it for a leftover.
  posix::UniqueFd file;
  Held(fs::path made, posix::UniqueFd opened) : path(std::move(made)), file(std::move(opened)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // The file goes while it is still locked.
  ~Held() { (void)::unlink(path.c_str()); }
};

std::expected<StartedFile, std::string> StartedFile::make(const fs::path& data_folder) {
  // In the folder of the user's alone that the download uses too: no other user can take
  // the file's place, nor say in it that the new program runs.
  const auto made = update_steps::private_update_folder(data_folder);
  if (!made) return std::unexpected(made.error());
  const fs::path& folder = *made;
  // Made and locked under the lock of the "update" folder, which every cleanup of it
  // takes as well, so none removes it between the two.
  const auto guard = lock_existing_folder(folder);
  if (!guard) {
    return std::unexpected(visible_text(folder.native()) + " could not be created: " + os_error_text(guard.error()));
  }
  std::string pattern = (folder / "started-XXXXXX").string();
  posix::UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (file.get() < 0) {
    return std::unexpected(visible_text(folder.native()) + " could not be written: " + os_error_text(errno));
  }
  // A file no one else has opened yet: its flock is free.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    (void)::unlink(pattern.c_str());
    return std::unexpected(pattern + " could not be written: " + os_error_text(error));
  }
  return StartedFile(std::make_unique<Held>(pattern, std::move(file)));
}

StartedFile::StartedFile(std::unique_ptr<Held> held) : held_(std::move(held)) {}
StartedFile::StartedFile(StartedFile&&) noexcept = default;
StartedFile& StartedFile::operator=(StartedFile&&) noexcept = default;
StartedFile::~StartedFile() = default;

const fs::path& StartedFile::path() const {
  static const fs::path none;
  return held_ ? held_->path : none;
}

void StartedFile::remove() { held_.reset(); }

bool StartedFile::said() const {
  if (!held_) return false;
  char line[started_word.size()] = {};
  ssize_t got = 0;
  do {
    got = ::pread(held_->file.get(), line, sizeof line, 0);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof line) && std::string_view(line, sizeof line) == started_word;
}

bool say_started(const fs::path& file) {
  // Never made here: when the file has gone, the tray that waited for it has given up. A
  // file that is not the empty one a tray made (a name typed by hand) is left alone.
  const auto opened = posix::open_file(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) return false;
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) return false;
  return write_all(opened->get(), started_word) == 0;
}

}  // namespace kuvo
