// The download of an update: a folder of its own in the data folder's "update" folder,
// curl's body into a file there, and the check of its size and SHA-256.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <variant>
#include <vector>

#include "kuvo/addresses.hpp"
#include "kuvo/fetch.hpp"
#include "kuvo/files.hpp"
#include "kuvo/update.hpp"
#include "kuvo/utf8.hpp"
#include "base/folder_lock.hpp"
#include "base/posix.hpp"
#include "update/update_steps.hpp"

namespace kuvo {
namespace fs = std::filesystem;

struct FetchedUpdate::Hold {
  fs::path folder;
  FolderLock lock;
  // The archive, open from its making on.
  posix::UniqueFd file;
  Hold(fs::path made, FolderLock held) : folder(std::move(made)), lock(std::move(held)) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // The folder goes while it is still locked; the lock is released after.
  ~Hold() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

namespace {

// Removes from the "update" folder whatever no update holds the lock of. The caller holds
// the lock of the "update" folder itself, under which every update makes and locks its
// own entries, so none is taken for a leftover between the two.
void sweep_update_folder(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) {
    std::error_code ignored;
    const fs::file_type type = fs::symlink_status(entry, ignored).type();
    if (type == fs::file_type::directory || type == fs::file_type::regular) {
      // Held while the entry goes, so that no update can take it meanwhile.
      const auto lock = try_lock_entry(entry);
      if (!lock || !*lock) continue;
      fs::remove_all(entry, ignored);
    } else {
      fs::remove(entry, ignored);
    }
  }
}

// Each run fetches into a folder of its own: two updates at once (the tray's and one the
// user typed) never write into, check or unpack each other's files. The folder is locked
// from its making on, under the lock of the "update" folder that every cleanup takes as
// well, so no cleanup ever takes it for a leftover. From then on the folder goes with the
// hold, whatever the outcome.
std::expected<std::unique_ptr<FetchedUpdate::Hold>, std::string> make_fetch_folder(const fs::path& data_folder) {
  const auto made = update_steps::private_update_folder(data_folder);
  if (!made) return std::unexpected(made.error());
  const fs::path& folder = *made;
  std::error_code error;
  const auto guard = lock_existing_folder(folder);
  if (!guard) {
    return std::unexpected(visible_text(folder.native()) + " could not be created: " + os_error_text(guard.error()));
  }
  sweep_update_folder(folder);
  std::string own = (folder / "fetch-XXXXXX").string();
  if (::mkdtemp(own.data()) == nullptr) {
    return std::unexpected(visible_text(folder.native()) + " could not be created: " + os_error_text(errno));
  }
  auto own_lock = lock_folder(own);
  if (!own_lock) {
    fs::remove_all(own, error);
    return std::unexpected(own + " could not be created: " + os_error_text(own_lock.error()));
  }
  return std::make_unique<FetchedUpdate::Hold>(own, std::move(*own_lock));
}

// curl writes the body to its standard output, which goes to the file; one byte more than
// the list names stops it, since a body of unknown length passes --max-filesize.
std::expected<void, std::string> fetch_into(const ProgramRunner& runner, const std::string& address,
                                            const UpdateEntry& entry, const fs::path& target, int file) {
  const std::vector<std::string> arguments = curl_arguments(address, largest_update_size, 840);
  const auto run = runner.run_program("curl", arguments, update_download_timeout_seconds, 0,
                                      OutputLimit{.most = entry.size, .file = file});
  if (!run) {
    if (std::holds_alternative<ProgramMissing>(run.error())) {
      return std::unexpected(
          "The program \"curl\" is not on this computer; the Kuvo fetches with it. " +
          update_steps::get_the_newest());
    }
    return std::unexpected(address + " could not be fetched (" + describe_run_error(run.error()) + ").");
  }
  if (run->output_cut) {
    return std::unexpected("The fetched file is larger than the " + std::to_string(entry.size) +
                           " bytes the website names. It was deleted; nothing was changed.");
  }
  if (run->output_file_error != 0) {
    return std::unexpected(visible_text(target.native()) + " could not be written: " +
                           os_error_text(run->output_file_error) + ". It was deleted; nothing was changed.");
  }
  if (!run->exited_normally || run->code != 0) {
    // Whatever curl wrote before it stopped is not the archive.
    return std::unexpected(address + " could not be fetched." + said_line(run->error_output));
  }
  return {};
}

// The fetched file has the size and the SHA-256 that the list names.
std::expected<void, std::string> check_fetched(int file, const fs::path& target, const UpdateEntry& entry) {
  struct stat info {};
  if (::fstat(file, &info) != 0) {
    return std::unexpected(visible_text(target.native()) + " could not be read: " + os_error_text(errno));
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);
  if (length != entry.size) {
    return std::unexpected("The fetched file has " + std::to_string(length) + " bytes and should have " +
                           std::to_string(entry.size) + ". It was deleted; nothing was changed.");
  }
  Sha256 hash;
  if (::lseek(file, 0, SEEK_SET) != 0) {
    return std::unexpected(visible_text(target.native()) + " could not be read: " + os_error_text(errno));
  }
  if (const auto read = update_steps::hash_rest(file, hash); !read) {
    return std::unexpected(visible_text(target.native()) + " could not be read: " + os_error_text(read.error()));
  }
  if (texts_differ(to_hex(hash.finish()), entry.sha256)) {
    return std::unexpected(std::string(
        "The fetched file is not the one the website names: its SHA-256 differs. It was "
        "deleted; nothing was changed."));
  }
  return {};
}

}  // namespace

namespace update_steps {

std::expected<std::uint64_t, int> hash_rest(int fd, Sha256& hash, int copy_to) {
  std::vector<char> chunk(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const auto got = posix::read_some(fd, chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return total;
    const std::string_view piece(chunk.data(), *got);
    hash.update(piece);
    if (copy_to >= 0) {
      if (const int error = write_all(copy_to, piece); error != 0) return std::unexpected(error);
    }
    total += *got;
  }
}

}  // namespace update_steps

FetchedUpdate::FetchedUpdate(fs::path archive, std::unique_ptr<Hold> hold)
    : archive_(std::move(archive)), hold_(std::move(hold)) {}
FetchedUpdate::FetchedUpdate(FetchedUpdate&&) noexcept = default;
FetchedUpdate& FetchedUpdate::operator=(FetchedUpdate&&) noexcept = default;
FetchedUpdate::~FetchedUpdate() = default;

int FetchedUpdate::archive_file() const { return hold_ ? hold_->file.get() : -1; }

std::expected<FetchedUpdate, std::string> download_update(const ProgramRunner& runner,
                                                          const fs::path& data_folder,
                                                          const UpdateEntry& entry) {
  const std::string address = update_download_address(find_update_address(), entry.file_name);
  if (const auto checked = check_fetch_address(address); !checked) {
    return std::unexpected(checked.error());
  }
  // The name is checked again here: it becomes a path, and must stay inside the folder.
  if (!update_steps::is_archive_file_name(entry.file_name)) {
    return std::unexpected(std::string(update_steps::cannot_read_list));
  }
  auto hold = make_fetch_folder(data_folder);
  if (!hold) return std::unexpected(std::move(hold.error()));
  const fs::path target = (*hold)->folder / entry.file_name;
  const int made = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made < 0) {
    return std::unexpected(visible_text(target.native()) + " could not be created: " + os_error_text(errno));
  }
  (*hold)->file.reset(made);
  const int file = made;
  if (auto fetched = fetch_into(runner, address, entry, target, file); !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  if (auto checked = check_fetched(file, target, entry); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return FetchedUpdate(target, std::move(*hold));
}

void clear_update_leftovers(const fs::path& data_folder) {
  const fs::path folder = data_folder / "update";
  std::error_code error;
  const fs::file_type type = fs::symlink_status(folder, error).type();
  if (type == fs::file_type::not_found || error) return;
  if (type != fs::file_type::directory) {
    fs::remove(folder, error);
    return;
  }
  const auto guard = lock_existing_folder(folder);
  if (!guard) return;
  sweep_update_folder(folder);
}

}  // namespace kuvo
