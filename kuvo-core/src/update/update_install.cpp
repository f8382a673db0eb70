// The install of an update: the new programs written whole beside the old ones, the old
// ones kept under hidden names, then the new ones renamed over them; the kept programs
// are put back or dropped once it is known whether the new ones run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "kuvo/addresses.hpp"
#include "kuvo/files.hpp"
#include "kuvo/update.hpp"
#include "kuvo/utf8.hpp"
#include "base/folder_lock.hpp"
#include "base/posix.hpp"
#include "update/update_steps.hpp"

namespace kuvo {
namespace fs = std::filesystem;

namespace {

// The name of a new program while it is written beside the one it replaces: hidden, and
// never the name of a program.
std::string staged_prefix(std::string_view name) { return "." + std::string(name) + ".new"; }

// The name of a replaced program while it is kept beside the new one.
std::string kept_prefix(std::string_view name) { return "." + std::string(name) + ".old"; }

// Writes a copy of `from` into `folder` as a new file of its own (".<name>.new-" and six
// characters, so that another update at the same time never writes into it), with
// `mode` and on the disk, and proves it whole: read back, it has the length and the
// SHA-256 of the bytes read from `from`, whose length did not change meanwhile. Its path,
// or why it could not be written; a copy that failed is removed.
std::expected<fs::path, std::string> stage_copy(const fs::path& from, const fs::path& folder,
                                                std::string_view name, mode_t mode) {
  std::string pattern = (folder / (staged_prefix(name) + "-XXXXXX")).string();
  posix::UniqueFd target(::mkostemp(pattern.data(), O_CLOEXEC));
  if (target.get() < 0) return std::unexpected(os_error_text(errno));
  const fs::path to = pattern;
  const auto fail = [&](std::string why) -> std::expected<fs::path, std::string> {
    target.reset();
    ::unlink(to.c_str());
    return std::unexpected(std::move(why));
  };
  const auto source = posix::open_file(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (!source) return fail(os_error_text(source.error()));
  struct stat before {};
  if (::fstat(source->get(), &before) != 0) return fail(os_error_text(errno));

  Sha256 read_hash;
  const auto copied = update_steps::hash_rest(source->get(), read_hash, target.get());
  if (!copied) return fail(os_error_text(copied.error()));
  struct stat after {};
  if (::fstat(source->get(), &after) != 0) return fail(os_error_text(errno));
  if (::fchmod(target.get(), mode) != 0) return fail(os_error_text(errno));
  while (::fsync(target.get()) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }

  Sha256 written_hash;
  if (::lseek(target.get(), 0, SEEK_SET) != 0) return fail(os_error_text(errno));
  const auto written = update_steps::hash_rest(target.get(), written_hash);
  if (!written) return fail(os_error_text(written.error()));
  const auto length = static_cast<std::uint64_t>(before.st_size);
  if (*copied != length || static_cast<std::uint64_t>(after.st_size) != length || *written != length ||
      read_hash.finish() != written_hash.finish()) {
    return fail("it is not whole, or not the program of the archive");
  }
  if (::close(target.release()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return std::unexpected(os_error_text(error));
  }
  return to;
}

// Removes the new programs that an install which ended half-way left beside the
// programs, and the replaced programs that no running tray keeps any more (their lock is
// free: the tray that kept them ended or crashed). Only under the lock of the program
// folder, when no other install writes any.
void remove_staged_leftovers(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    for (const std::string_view program : {"kuvo", "kuvo-tray", "README.txt"}) {
      if (name.starts_with(staged_prefix(program))) (void)::unlink(it->path().c_str());
      if (name.starts_with(kept_prefix(program))) {
        const auto lock = try_lock_entry(it->path());
        if (lock && *lock) (void)::unlink(it->path().c_str());
      }
    }
  }
}

// A second name for `target` beside it (`prefix`, "-" and six characters), made while
// the program folder is locked: the replaced program stays on the disk under it. Its
// path, or the errno value of the failure.
std::expected<fs::path, int> link_beside(const fs::path& target, const std::string& prefix) {
  static constexpr std::string_view letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + "-";
    for (int i = 0; i < 6; ++i) name += letters[pick(source)];
    const fs::path kept = target.parent_path() / name;
    // The link itself, never a file it points to.
    if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, kept.c_str(), 0) == 0) return kept;
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

bool is_plain_file(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() == fs::file_type::regular;
}

// Which file a name stands for: the same device and inode is the very same file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> identity_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// One replaced program (or the README): kept under a hidden name (none: there was no file
// of that name before), the lock that marks it as kept, and the file that the install put
// in its place (none until it is there).
struct KeptProgram {
  fs::path target;
  std::optional<fs::path> kept;
  std::optional<FolderLock> lock;
  std::optional<FileId> placed;
};

// Renames every kept program back over the new one, or removes the new one where there
// was none before, but only where the file in place is still the one the install put
// there; another install's file stays, and the kept copy goes. The caller holds the lock
// of the program folder. The first failure's sentence; the others are still put back.
std::expected<PutBack, std::string> put_back_programs(std::span<const KeptProgram> programs) {
  std::optional<std::string> first_error;
  PutBack outcome = PutBack::Done;
  for (const KeptProgram& program : programs) {
    if (!program.placed || identity_of(program.target) != program.placed) {
      if (program.kept) (void)::unlink(program.kept->c_str());
      if (program.placed) outcome = PutBack::LeftToAnotherInstall;
      continue;
    }
    const int failed = program.kept ? ::rename(program.kept->c_str(), program.target.c_str())
                                    : ::unlink(program.target.c_str());
    if (failed != 0 && !first_error) first_error = tell_download_page(program.target, os_error_text(errno));
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return outcome;
}

// The same, with the renames recorded first, so that a put-back cut off half-way is
// finished by whoever comes next; the record goes at the end. A record that cannot be
// written does not keep the programs from going back, but then no earlier record of the
// install may be finished over them.
std::expected<PutBack, std::string> put_back_recorded(const fs::path& folder, std::span<const KeptProgram> programs) {
  std::vector<update_steps::RecordedRename> renames;
  for (const KeptProgram& program : programs) {
    if (program.kept && program.placed && identity_of(program.target) == program.placed) {
      renames.push_back({*program.kept, program.target});
    }
  }
  if (!update_steps::record_renames(folder, renames)) update_steps::drop_record(folder);
  auto done = put_back_programs(programs);
  flush_folder(folder);
  update_steps::drop_record(folder);
  return done;
}

// The programs of the archive, "kuvo" and "kuvo-tray" as far as it holds them. A program
// that is there but no plain file (a folder, a link) would be left out, so the other one
// alone would be replaced; the archive is refused whole.
std::expected<std::vector<std::string>, std::string> programs_of(const fs::path& source) {
  std::vector<std::string> names;
  for (const std::string name : {"kuvo", "kuvo-tray"}) {
    std::error_code looked;
    const fs::file_type type = fs::symlink_status(source / name, looked).type();
    if (type == fs::file_type::not_found) continue;
    if (type != fs::file_type::regular) {
      return std::unexpected("The archive's \"" + name + "\" is not a program file, so nothing was changed. " +
                             update_steps::get_the_newest());
    }
    names.push_back(name);
  }
  if (names.empty()) return std::unexpected(std::string("The archive holds no program of the Kuvo."));
  return names;
}

void remove_files(std::span<const fs::path> files) {
  for (const fs::path& file : files) (void)::unlink(file.c_str());
}

// Every new program written whole beside the old one, before any old one is replaced.
std::expected<std::vector<fs::path>, std::string> stage_programs(const fs::path& source,
                                                                 const std::vector<std::string>& names,
                                                                 const fs::path& program_folder) {
  std::vector<fs::path> staged;
  for (const std::string& name : names) {
    const auto written = stage_copy(source / name, program_folder, name, 0755);
    if (!written) {
      remove_files(staged);
      return std::unexpected(tell_download_page(program_folder / name, written.error()));
    }
    staged.push_back(*written);
  }
  return staged;
}

}  // namespace

struct KeptPrograms::Files {
  fs::path folder;
  std::vector<KeptProgram> programs;

  // The kept names go; the programs in place stay as they are.
  void remove_kept() {
    for (const KeptProgram& program : programs) {
      if (program.kept) (void)::unlink(program.kept->c_str());
    }
  }
};

namespace {

// A second name for the file at `target` (none when there is none), locked as kept.
std::expected<KeptProgram, std::pair<fs::path, int>> keep_one(const fs::path& target, std::string_view name) {
  KeptProgram program{target, std::nullopt, std::nullopt, std::nullopt};
  std::error_code looked;
  if (fs::symlink_status(target, looked).type() == fs::file_type::not_found) return program;
  const auto linked = link_beside(target, kept_prefix(name));
  if (!linked) return std::unexpected(std::pair(target.parent_path() / kept_prefix(name), linked.error()));
  auto marked = try_lock_entry(*linked);
  if (!marked || !*marked) {
    (void)::unlink(linked->c_str());
    return std::unexpected(std::pair(*linked, marked ? EWOULDBLOCK : marked.error()));
  }
  program.kept = *linked;
  program.lock = std::move(**marked);
  return program;
}

// Every old program gets a second name before it is replaced, so that it can be put back
// until the new programs are known to run. On a failure nothing is kept and the staged
// programs go.
std::expected<std::unique_ptr<KeptPrograms::Files>, std::string> keep_programs(
    const std::vector<std::string>& names, const fs::path& program_folder, std::span<const fs::path> staged) {
  auto kept = std::make_unique<KeptPrograms::Files>();
  kept->folder = program_folder;
  for (const std::string& name : names) {
    auto program = keep_one(program_folder / name, name);
    if (!program) {
      kept->remove_kept();
      remove_files(staged);
      return std::unexpected(tell_download_page(program.error().first, os_error_text(program.error().second)));
    }
    kept->programs.push_back(std::move(*program));
  }
  return kept;
}

// Renames every staged program over its old one. When one fails, the programs replaced so
// far go back, so that both stay of one version, and the other kept names go.
// The renames are recorded first: cut off between two of them, the install is finished
// by whoever next takes the program folder's lock.
std::expected<void, std::string> replace_programs(KeptPrograms::Files& kept, std::span<const fs::path> staged) {
  std::vector<update_steps::RecordedRename> renames;
  for (std::size_t i = 0; i < staged.size(); ++i) renames.push_back({staged[i], kept.programs[i].target});
  if (auto recorded = update_steps::record_renames(kept.folder, renames); !recorded) {
    remove_files(staged);
    kept.remove_kept();
    kept.programs.clear();
    return std::unexpected(recorded.error());
  }
  for (std::size_t i = 0; i < staged.size(); ++i) {
    KeptProgram& program = kept.programs[i];
    const std::optional<FileId> placed = identity_of(staged[i]);
    if (!placed || ::rename(staged[i].c_str(), program.target.c_str()) != 0) {
      std::string sentence = tell_download_page(program.target, os_error_text(errno));
      // The replaced ones come back (the record of their renames takes the place of the
      // install's), then the rest of the new ones and the other kept names go.
      (void)put_back_recorded(kept.folder, kept.programs);
      remove_files(staged.subspan(i));
      kept.programs.clear();
      return std::unexpected(std::move(sentence));
    }
    program.placed = placed;
  }
  flush_folder(kept.folder);
  update_steps::drop_record(kept.folder);
  return {};
}

// The archive's README beside the programs, kept and put back with them; a failure leaves
// the old one.
void replace_readme(const fs::path& source, KeptPrograms::Files& kept) {
  if (!is_plain_file(source / "README.txt")) return;
  const fs::path target = kept.folder / "README.txt";
  const auto staged = stage_copy(source / "README.txt", kept.folder, "README.txt", 0644);
  if (!staged) return;
  auto readme = keep_one(target, "README.txt");
  const std::optional<FileId> placed = identity_of(*staged);
  if (!readme || !placed || ::rename(staged->c_str(), target.c_str()) != 0) {
    (void)::unlink(staged->c_str());
    if (readme && readme->kept) (void)::unlink(readme->kept->c_str());
    return;
  }
  readme->placed = placed;
  kept.programs.push_back(std::move(*readme));
  flush_folder(kept.folder);
}

}  // namespace

KeptPrograms::KeptPrograms(std::unique_ptr<Files> files) : files_(std::move(files)) {}
KeptPrograms::~KeptPrograms() = default;

void KeptPrograms::drop() {
  files_->remove_kept();
  files_->programs.clear();
}

std::expected<PutBack, std::string> KeptPrograms::put_back() {
  std::expected<PutBack, std::string> done;
  {
    const auto lock = lock_folder(files_->folder);
    if (!lock) return std::unexpected(tell_download_page(files_->folder, os_error_text(lock.error())));
    done = put_back_recorded(files_->folder, files_->programs);
  }
  files_->programs.clear();
  return done;
}

namespace {

// The install from the archive that `archive` reads, unpacked inside `unpack_in`.
std::expected<std::shared_ptr<KeptPrograms>, std::string> install_from(const ProgramRunner& runner, int archive,
                                                                       const fs::path& unpack_in,
                                                                       const fs::path& program_folder) {
  // It goes when the install ends, whatever the outcome.
  const auto unpacked = update_steps::unpack_update(runner, archive, unpack_in);
  if (!unpacked) return std::unexpected(unpacked.error());
  const fs::path& source = (*unpacked)->source;
  const auto names = programs_of(source);
  if (!names) return std::unexpected(names.error());

  // One install at a time puts programs in place, so that "kuvo" and "kuvo-tray" always
  // come from the same archive, and what an install left half-way can be cleared.
  const auto lock = lock_folder(program_folder);
  if (!lock) return std::unexpected(tell_download_page(program_folder, os_error_text(lock.error())));
  // An install cut off half-way is finished first: its new programs are whole.
  if (auto finished = update_steps::finish_recorded_renames(program_folder); !finished) {
    return std::unexpected(finished.error());
  }
  remove_staged_leftovers(program_folder);
  const auto staged = stage_programs(source, *names, program_folder);
  if (!staged) return std::unexpected(staged.error());
  auto kept = keep_programs(*names, program_folder, *staged);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (auto replaced = replace_programs(**kept, *staged); !replaced) return std::unexpected(replaced.error());
  replace_readme(source, **kept);
  return std::make_shared<KeptPrograms>(std::move(*kept));
}

std::expected<fs::path, std::string> program_folder_of(const std::optional<fs::path>& program_path) {
  if (!program_path || !program_path->has_parent_path()) {
    return std::unexpected(std::string("The folder of this program was not found."));
  }
  return program_path->parent_path();
}

}  // namespace

std::expected<std::shared_ptr<KeptPrograms>, std::string> install_update_keeping(
    const ProgramRunner& runner, const fs::path& archive, const std::optional<fs::path>& program_path) {
  const auto program_folder = program_folder_of(program_path);
  if (!program_folder) return std::unexpected(program_folder.error());
  std::error_code error;
  if (archive.parent_path().empty() || !fs::is_directory(archive.parent_path(), error)) {
    return std::unexpected(std::string("The fetched file has no folder."));
  }
  const auto file = posix::open_file(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!file) return std::unexpected("The archive could not be unpacked (" + os_error_text(file.error()) + ").");
  return install_from(runner, file->get(), archive.parent_path(), *program_folder);
}

std::expected<std::shared_ptr<KeptPrograms>, std::string> install_update_keeping(
    const ProgramRunner& runner, const FetchedUpdate& fetched, const std::optional<fs::path>& program_path) {
  const auto program_folder = program_folder_of(program_path);
  if (!program_folder) return std::unexpected(program_folder.error());
  return install_from(runner, fetched.archive_file(), fetched.archive().parent_path(), *program_folder);
}

std::expected<std::vector<std::string>, std::string> finish_cut_install(const fs::path& program_folder) {
  const auto lock = lock_existing_folder(program_folder);
  if (!lock) return std::vector<std::string>();
  auto finished = update_steps::finish_recorded_renames(program_folder);
  // What could not be finished stays for the next try.
  if (finished) remove_staged_leftovers(program_folder);
  return finished;
}

std::vector<std::string> clear_install_leftovers(const fs::path& program_folder) {
  return finish_cut_install(program_folder).value_or(std::vector<std::string>());
}

std::expected<void, std::string> install_update(const ProgramRunner& runner,
                                                const fs::path& archive,
                                                const std::optional<fs::path>& program_path) {
  const auto kept = install_update_keeping(runner, archive, program_path);
  if (!kept) return std::unexpected(kept.error());
  (*kept)->drop();
  return {};
}

std::expected<void, std::string> install_update(const ProgramRunner& runner, const FetchedUpdate& fetched,
                                                const std::optional<fs::path>& program_path) {
  const auto kept = install_update_keeping(runner, fetched, program_path);
  if (!kept) return std::unexpected(kept.error());
  (*kept)->drop();
  return {};
}

std::expected<void, std::string> install_update(const ProgramRunner& runner,
                                                const fs::path& archive) {
  return install_update(runner, archive, running_program_path());
}

}  // namespace kuvo
