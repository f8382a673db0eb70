// Whole-file reads and writes: a file of the data folder is replaced in one rename, so a
// crash or a full disk in the middle of a write leaves the old file, not half of the new.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "kuvo/files.hpp"
#include "base/posix.hpp"
#include "kuvo/utf8.hpp"

namespace kuvo {

namespace {

// Closes the descriptor and removes the temporary file unless the write was completed.
class PendingFile {
 public:
  PendingFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; the system's error number, or 0.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

// The name write_file_atomically gives the temporary file of `path`, beside it, for
// mkostemp to fill in: "." + the file name + ".tmp-XXXXXX".
std::string temporary_pattern(const std::filesystem::path& path) {
  return (path.parent_path() / ("." + path.filename().native() + ".tmp-XXXXXX")).native();
}

}  // namespace

int write_all(int fd, std::string_view text) {
  constexpr std::size_t largest_chunk = INT_MAX;
  while (!text.empty()) {
    const std::size_t chunk = std::min(text.size(), largest_chunk);
    const ssize_t written = ::write(fd, text.data(), chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;  // no progress and no reason given
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

void flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view text, mode_t mode) {
  const std::filesystem::path folder = path.parent_path();
  std::string temp_path = temporary_pattern(path);
  const int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  PendingFile pending(fd, std::move(temp_path));

  if (::fchmod(pending.fd(), mode) != 0) return std::unexpected(os_error_text(errno));
  if (const int error = write_all(pending.fd(), text); error != 0) {
    return std::unexpected(os_error_text(error));
  }
  // The text must be on the disk before the name points at it; otherwise a crash right
  // after the rename could leave an empty file under the old name.
  while (::fsync(pending.fd()) != 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  if (const int error = pending.close(); error != 0) return std::unexpected(os_error_text(error));
  if (::rename(pending.path().c_str(), path.c_str()) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  pending.keep();
  flush_folder(folder);
  return {};
}

std::expected<MadeFile, int> make_temporary_file(const std::filesystem::path& path) {
  std::string name = temporary_pattern(path);
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return MadeFile{std::filesystem::path(std::move(name)), fd};
}

bool is_temporary_file_of(std::string_view name, std::string_view base) {
  // The names temporary_pattern gives, once mkostemp has filled in its six characters.
  constexpr std::string_view middle = ".tmp-";
  return name.size() == 1 + base.size() + middle.size() + 6 && name.starts_with('.') &&
         name.substr(1, base.size()) == base && name.substr(1 + base.size(), middle.size()) == middle;
}

void remove_stale_temporary_files(const std::filesystem::path& path) {
  const std::string base = path.filename().native();
  std::error_code error;
  for (std::filesystem::directory_iterator it(path.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (is_temporary_file_of(it->path().filename().native(), base)) (void)::unlink(it->path().c_str());
  }
}

std::expected<std::string, int> read_small_file(const std::filesystem::path& path,
                                                std::size_t max_bytes, bool regular_only) {
  // Not waiting: a named pipe without a writer reads as empty instead of blocking the
  // program. Regular files read the same either way.
  const auto file = posix::open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!file) return std::unexpected(file.error());
  if (regular_only) {
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return std::unexpected(errno);
    if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  }
  // A file that grows while it is read (or a device without end) is not read on and on:
  // one byte past the limit tells that it is too large.
  const std::size_t wanted = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  auto text = posix::read_all(file->get(), wanted);
  if (!text) return std::unexpected(text.error());
  if (text->size() > max_bytes) return std::unexpected(EFBIG);
  if (!is_valid_utf8(*text)) return std::unexpected(EILSEQ);
  return std::move(*text);
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes) {
  auto text = read_small_file(path, max_bytes);
  if (!text) return std::unexpected(os_error_text(text.error()));
  return std::move(*text);
}

}  // namespace kuvo
