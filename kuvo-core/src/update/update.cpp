#include "kuvo/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <system_error>
#include <variant>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "kuvo/addresses.hpp"
#include "kuvo/fetch.hpp"
#include "kuvo/files.hpp"
#include "kuvo/output.hpp"
#include "kuvo/platform.hpp"
#include "kuvo/sha256.hpp"
#include "kuvo/version.hpp"
#include "base/folder_lock.hpp"
#include "base/posix.hpp"
#include "base/text.hpp"

namespace kuvo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view cannot_read_list =
    "The list of versions on the website is not one this Kuvo can read.";

std::string error_code_text(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(ascii::blanks, at)) != std::string_view::npos) {
    const std::size_t end = line.find_first_of(ascii::blanks, at);
    words.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return words;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Decimal digits as a number; false when it is not one. Too large saturates.
bool decimal_value(std::string_view text, std::uint64_t& value) {
  if (!all_digits(text)) return false;
  value = 0;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (most - digit) / 10) {
      value = most;
      return true;
    }
    value = value * 10 + digit;
  }
  return true;
}

// Two numbers written in decimal, compared by value whatever their length.
std::strong_ordering compare_decimal(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return is_digit(c) || (c >= 'a' && c <= 'f');
         });
}

bool is_archive_file_name(std::string_view name) {
  if (name.empty() || name.size() > 120 || name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '-';
  });
}

std::optional<UpdateEntry> entry_from_words(const std::vector<std::string_view>& words) {
  if (words.size() != 5) return std::nullopt;
  UpdateEntry entry;
  entry.platform = words[0];
  if (!is_version_number(words[1])) return std::nullopt;
  entry.version = words[1];
  std::uint64_t size = 0;
  if (!decimal_value(words[2], size) || size < 1 || size > largest_update_size) return std::nullopt;
  entry.size = size;
  if (!is_sha256_text(words[3])) return std::nullopt;
  entry.sha256 = words[3];
  if (!is_archive_file_name(words[4])) return std::nullopt;
  entry.file_name = words[4];
  return entry;
}

// The name of a new program while it is written beside the one it replaces: hidden, and
// never the name of a program.
std::string staged_prefix(std::string_view name) { return "." + std::string(name) + ".new"; }

// Reads the rest of `fd` into `hash`; the number of bytes, or the errno value of a read
// that failed. With `copy_to`, every byte is written there too (a failed write gives its
// errno value as well).
std::expected<std::uint64_t, int> hash_rest(int fd, Sha256& hash, int copy_to = -1) {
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
  const auto copied = hash_rest(source->get(), read_hash, target.get());
  if (!copied) return fail(os_error_text(copied.error()));
  struct stat after {};
  if (::fstat(source->get(), &after) != 0) return fail(os_error_text(errno));
  if (::fchmod(target.get(), mode) != 0) return fail(os_error_text(errno));
  while (::fsync(target.get()) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }

  Sha256 written_hash;
  if (::lseek(target.get(), 0, SEEK_SET) != 0) return fail(os_error_text(errno));
  const auto written = hash_rest(target.get(), written_hash);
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

// The name of a replaced program while it is kept beside the new one.
std::string kept_prefix(std::string_view name) { return "." + std::string(name) + ".old"; }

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

// The one folder the archive unpacks into. Links are not followed, so an archive cannot
// point the install at a folder elsewhere; with several folders the first by name is taken.
std::optional<fs::path> unpacked_folder(const fs::path& unpacked) {
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::directory_iterator it(unpacked, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->symlink_status(ignored).type() == fs::file_type::directory) folders.push_back(it->path());
  }
  if (folders.empty()) return std::nullopt;
  return *std::min_element(folders.begin(), folders.end());
}

// Removes from the "update" folder whatever no update holds the lock of. The caller holds
// the lock of the "update" folder itself, under which every update makes and locks its
// own folder, so none is taken for a leftover between the two.
void sweep_update_folder(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) {
    std::error_code ignored;
    if (fs::symlink_status(entry, ignored).type() == fs::file_type::directory) {
      // Held while the folder goes, so that no update can take it meanwhile.
      const auto lock = try_lock_entry(entry);
      if (!lock || !*lock) continue;
      fs::remove_all(entry, ignored);
    } else {
      fs::remove(entry, ignored);
    }
  }
}

// One replaced program: kept under a hidden name (none: there was no program of that
// name before), and the lock that marks it as kept.
struct KeptProgram {
  fs::path target;
  std::optional<fs::path> kept;
  std::optional<FolderLock> lock;
};

// Renames every kept program back over the new one, or removes the new one where there
// was none before; the caller holds the lock of the program folder. The first failure's
// sentence; the others are still put back.
std::expected<void, std::string> put_back_programs(std::span<const KeptProgram> programs) {
  std::optional<std::string> first_error;
  for (const KeptProgram& program : programs) {
    const int failed = program.kept ? ::rename(program.kept->c_str(), program.target.c_str())
                                    : ::unlink(program.target.c_str());
    if (failed != 0 && !first_error) first_error = tell_download_page(program.target, os_error_text(errno));
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace

struct FetchedUpdate::Hold {
  fs::path folder;
  FolderLock lock;
  Hold(fs::path made, FolderLock held) : folder(std::move(made)), lock(std::move(held)) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // The folder goes while it is still locked; the lock is released after.
  ~Hold() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

FetchedUpdate::FetchedUpdate(fs::path archive, std::unique_ptr<Hold> hold)
    : archive_(std::move(archive)), hold_(std::move(hold)) {}
FetchedUpdate::FetchedUpdate(FetchedUpdate&&) noexcept = default;
FetchedUpdate& FetchedUpdate::operator=(FetchedUpdate&&) noexcept = default;
FetchedUpdate::~FetchedUpdate() = default;

struct KeptPrograms::Files {
  fs::path folder;
  std::vector<KeptProgram> programs;
};

KeptPrograms::KeptPrograms(std::unique_ptr<Files> files) : files_(std::move(files)) {}
KeptPrograms::~KeptPrograms() = default;

void KeptPrograms::drop() {
  for (const KeptProgram& program : files_->programs) {
    if (program.kept) (void)::unlink(program.kept->c_str());
  }
  files_->programs.clear();
}

std::expected<void, std::string> KeptPrograms::put_back() {
  std::expected<void, std::string> done;
  {
    const auto lock = lock_folder(files_->folder);
    if (!lock) return std::unexpected(tell_download_page(files_->folder, os_error_text(lock.error())));
    done = put_back_programs(files_->programs);
    flush_folder(files_->folder);
  }
  files_->programs.clear();
  return done;
}

bool texts_differ(std::string_view a, std::string_view b) { return a != b; }

bool is_version_number(std::string_view text) {
  if (text.empty() || text.size() > 40 || !is_digit(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '.'; });
}

Version parse_version(std::string_view text) {
  Version parsed;
  const std::size_t dash = text.find('-');
  for (const std::string_view part : split_dots(text.substr(0, dash))) {
    std::uint64_t value = 0;
    parsed.numbers.push_back(decimal_value(part, value) ? value : 0);
  }
  if (dash != std::string_view::npos) {
    for (const std::string_view part : split_dots(text.substr(dash + 1))) {
      parsed.pre_release.emplace_back(part);
    }
  }
  return parsed;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  const std::size_t count = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (x != y) return x <=> y;
  }
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool x_number = all_digits(x);
    const bool y_number = all_digits(y);
    std::strong_ordering order = std::strong_ordering::equal;
    if (x_number && y_number) {
      order = compare_decimal(x, y);
    } else if (x_number != y_number) {
      order = x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = x.compare(y) <=> 0;
    }
    if (order != 0) return order;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

bool is_newer_version(std::string_view candidate, std::string_view own) {
  return compare_versions(parse_version(candidate), parse_version(own)) > 0;
}

std::expected<std::optional<UpdateEntry>, std::string> read_version_list(
    std::string_view text, std::string_view platform) {
  bool seen_format = false;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = ascii::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> words = words_of(line);
    if (!seen_format) {
      if (words.size() == 2 && words[0] == "format" && words[1] == "1") {
        seen_format = true;
        continue;
      }
      if (words.front() == "format") {
        return std::unexpected(
            "The website's list of versions is written for a newer Kuvo than this one. Get the "
            "newest Kuvo from " +
            std::string(addresses::download_page));
      }
      return std::unexpected(std::string(cannot_read_list));
    }
    if (texts_differ(words.front(), platform)) continue;
    const std::optional<UpdateEntry> entry = entry_from_words(words);
    if (!entry) return std::unexpected(std::string(cannot_read_list));
    return entry;
  }
  if (!seen_format) return std::unexpected(std::string(cannot_read_list));
  return std::optional<UpdateEntry>();
}

std::string find_update_address() {
  const char* value = std::getenv("KUVO_UPDATE_ADDRESS");
  if (value != nullptr && *value != '\0' && is_valid_utf8(value)) return value;
  return std::string(addresses::latest_list);
}

std::string update_download_address(std::string_view list_address, std::string_view file_name) {
  const std::size_t scheme_end = list_address.find("://");
  const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The host ends where the path, the query or the fragment begins, as in the address check.
  const std::size_t host_end = list_address.find_first_of("/?#", host_start);
  return std::string(list_address.substr(0, host_end)) + "/downloads/" + std::string(file_name);
}

std::optional<fs::path> running_program_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(std::strlen(buffer.c_str()));
  // The real file, not a link to it: the new program must take the real file's place.
  std::error_code error;
  const fs::path real = fs::canonical(buffer, error);
  if (error || real.empty()) return std::nullopt;
  return real;
#else
  std::error_code error;
  const fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error || path.empty() || !path.is_absolute()) return std::nullopt;
  return path;
#endif
}

std::string tell_download_page(const fs::path& path, std::string_view error) {
  return path.string() + " could not be written: " + std::string(error) +
         ". Unpack the newest Kuvo from " + std::string(addresses::download_page) +
         " over this folder yourself.";
}

std::expected<std::optional<UpdateEntry>, std::string> look_for_update(
    const ProgramRunner& runner, const fs::path& /*data_folder*/, std::string_view platform) {
  const auto list = fetch_address(runner, find_update_address());
  if (!list) return std::unexpected(list.error());
  auto entry = read_version_list(*list, platform);
  if (!entry) return std::unexpected(entry.error());
  if (*entry && !is_newer_version((*entry)->version, version)) return std::optional<UpdateEntry>();
  return entry;
}

std::expected<FetchedUpdate, std::string> download_update(const ProgramRunner& runner,
                                                          const fs::path& data_folder,
                                                          const UpdateEntry& entry) {
  const std::string address = update_download_address(find_update_address(), entry.file_name);
  if (const auto checked = check_fetch_address(address); !checked) {
    return std::unexpected(checked.error());
  }
  // The name is checked again here: it becomes a path, and must stay inside the folder.
  if (!is_archive_file_name(entry.file_name)) return std::unexpected(std::string(cannot_read_list));

  const fs::path folder = data_folder / "update";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return std::unexpected(folder.string() + " could not be created: " + error_code_text(error));
  }
  // Each run fetches into a folder of its own: two updates at once (the tray's and one the
  // user typed) never write into, check or unpack each other's files. The folder is
  // locked from its making on, under the lock of the "update" folder that every cleanup
  // takes as well, so no cleanup ever takes it for a leftover.
  std::unique_ptr<FetchedUpdate::Hold> hold;
  {
    const auto guard = lock_folder(folder);
    if (!guard) {
      return std::unexpected(folder.string() + " could not be created: " + os_error_text(guard.error()));
    }
    sweep_update_folder(folder);
    std::string own = (folder / "fetch-XXXXXX").string();
    if (::mkdtemp(own.data()) == nullptr) {
      return std::unexpected(folder.string() + " could not be created: " + os_error_text(errno));
    }
    auto own_lock = lock_folder(own);
    if (!own_lock) {
      fs::remove_all(own, error);
      return std::unexpected(own + " could not be created: " + os_error_text(own_lock.error()));
    }
    // From here on the folder goes with `hold`, whatever the outcome.
    hold = std::make_unique<FetchedUpdate::Hold>(own, std::move(*own_lock));
  }
  const fs::path target = hold->folder / entry.file_name;
  const int made = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made < 0) return std::unexpected(target.string() + " could not be created: " + os_error_text(errno));
  const posix::UniqueFd file(made);

  // curl writes the body to its standard output, which goes to the file; one byte more
  // than the list names stops it, since a body of unknown length passes --max-filesize.
  const std::vector<std::string> arguments = curl_arguments(address, largest_update_size, 840);
  const auto run = runner.run_program("curl", arguments, update_download_timeout_seconds, 0,
                                      OutputLimit{.most = entry.size, .file = file.get()});
  if (!run) {
    if (std::holds_alternative<ProgramMissing>(run.error())) {
      return std::unexpected(
          "The program \"curl\" is not on this computer; the Kuvo fetches with it. Get the "
          "newest Kuvo from " +
          std::string(addresses::download_page));
    }
    return std::unexpected(address + " could not be fetched (" + describe_run_error(run.error()) +
                           ").");
  }
  if (run->output_cut) {
    return std::unexpected("The fetched file is larger than the " + std::to_string(entry.size) +
                           " bytes the website names. It was deleted; nothing was changed.");
  }
  if (run->output_file_error != 0) {
    return std::unexpected(target.string() + " could not be written: " +
                           os_error_text(run->output_file_error) +
                           ". It was deleted; nothing was changed.");
  }
  if (!run->exited_normally || run->code != 0) {
    // Whatever curl wrote before it stopped is not the archive.
    return std::unexpected(address + " could not be fetched." + said_line(run->error_output));
  }

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return std::unexpected(target.string() + " could not be read: " + os_error_text(errno));
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);
  if (length != entry.size) {
    return std::unexpected("The fetched file has " + std::to_string(length) +
                           " bytes and should have " + std::to_string(entry.size) +
                           ". It was deleted; nothing was changed.");
  }
  Sha256 hash;
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(target.string() + " could not be read: " + os_error_text(errno));
  }
  if (const auto read = hash_rest(file.get(), hash); !read) {
    return std::unexpected(target.string() + " could not be read: " + os_error_text(read.error()));
  }
  if (texts_differ(to_hex(hash.finish()), entry.sha256)) {
    return std::unexpected(std::string(
        "The fetched file is not the one the website names: its SHA-256 differs. It was "
        "deleted; nothing was changed."));
  }
  return FetchedUpdate(target, std::move(hold));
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

std::expected<std::shared_ptr<KeptPrograms>, std::string> install_update_keeping(
    const ProgramRunner& runner, const fs::path& archive, const std::optional<fs::path>& program_path) {
  if (!program_path || !program_path->has_parent_path()) {
    return std::unexpected(std::string("The folder of this program was not found."));
  }
  const fs::path program_folder = program_path->parent_path();
  const fs::path archive_folder = archive.parent_path();
  std::error_code error;
  if (archive_folder.empty() || !fs::is_directory(archive_folder, error)) {
    return std::unexpected(std::string("The fetched file has no folder."));
  }

  // An unpack place of its own, so that another install at the same time never unpacks
  // over the files this one copies; it goes when the install ends, whatever the outcome.
  std::string own = (archive_folder / "unpacked-XXXXXX").string();
  if (::mkdtemp(own.data()) == nullptr) {
    return std::unexpected((archive_folder / "unpacked").string() + " could not be created: " +
                           os_error_text(errno));
  }
  const fs::path unpacked = own;
  struct RemoveWhenDone {
    const fs::path& folder;
    ~RemoveWhenDone() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } remove_unpacked{unpacked};

  const auto run = runner.run_program("tar", {"-xzf", archive.string(), "-C", unpacked.string()},
                                      update_unpack_timeout_seconds);
  if (!run) {
    return std::unexpected("The archive could not be unpacked (" + describe_run_error(run.error()) +
                           ").");
  }
  if (!run->exited_normally || run->code != 0) {
    return std::unexpected("The archive could not be unpacked." + said_line(run->error_output));
  }

  const std::optional<fs::path> source = unpacked_folder(unpacked);
  if (!source) return std::unexpected(std::string("The fetched file has no folder."));

  // A program of the archive that is there but no plain file (a folder, a link) would be
  // left out, so the other one alone would be replaced; the archive is refused whole.
  std::vector<std::string> names;
  for (const std::string name : {"kuvo", "kuvo-tray"}) {
    std::error_code looked;
    const fs::file_type type = fs::symlink_status(*source / name, looked).type();
    if (type == fs::file_type::not_found) continue;
    if (type != fs::file_type::regular) {
      return std::unexpected("The archive's \"" + name +
                             "\" is not a program file, so nothing was changed. Get the newest "
                             "Kuvo from " +
                             std::string(addresses::download_page));
    }
    names.push_back(name);
  }
  if (names.empty()) return std::unexpected(std::string("The archive holds no program of the Kuvo."));

  // One install at a time puts programs in place, so that "kuvo" and "kuvo-tray" always
  // come from the same archive, and what an install left half-way can be cleared.
  const auto lock = lock_folder(program_folder);
  if (!lock) return std::unexpected(tell_download_page(program_folder, os_error_text(lock.error())));
  remove_staged_leftovers(program_folder);

  // Every new program is written whole beside the old one before any old one is replaced.
  std::vector<fs::path> staged;
  const auto remove_staged = [&](std::size_t from) {
    for (std::size_t k = from; k < staged.size(); ++k) ::unlink(staged[k].c_str());
  };
  for (const std::string& name : names) {
    const auto written = stage_copy(*source / name, program_folder, name, 0755);
    if (!written) {
      remove_staged(0);
      return std::unexpected(tell_download_page(program_folder / name, written.error()));
    }
    staged.push_back(*written);
  }
  // Every old program gets a second name before it is replaced, so that it can be put
  // back until the new programs are known to run.
  auto kept = std::make_unique<KeptPrograms::Files>();
  kept->folder = program_folder;
  const auto fail_keeping = [&](const fs::path& path, int why) {
    for (const KeptProgram& program : kept->programs) {
      if (program.kept) (void)::unlink(program.kept->c_str());
    }
    remove_staged(0);
    return std::unexpected(tell_download_page(path, os_error_text(why)));
  };
  for (const std::string& name : names) {
    KeptProgram program{program_folder / name, std::nullopt, std::nullopt};
    std::error_code looked;
    if (fs::symlink_status(program.target, looked).type() != fs::file_type::not_found) {
      const auto linked = link_beside(program.target, kept_prefix(name));
      if (!linked) return fail_keeping(program_folder / kept_prefix(name), linked.error());
      program.kept = *linked;
      auto marked = try_lock_entry(*linked);
      if (!marked || !*marked) {
        (void)::unlink(linked->c_str());
        return fail_keeping(*linked, marked ? EWOULDBLOCK : marked.error());
      }
      program.lock = std::move(**marked);
    }
    kept->programs.push_back(std::move(program));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path target = program_folder / names[i];
    if (::rename(staged[i].c_str(), target.c_str()) != 0) {
      const int rename_error = errno;
      remove_staged(i);
      // The programs replaced so far go back, so that both stay of one version; the other
      // kept names go.
      for (std::size_t k = 0; k < kept->programs.size(); ++k) {
        const KeptProgram& program = kept->programs[k];
        if (k < i) {
          (void)put_back_programs({&program, 1});
        } else if (program.kept) {
          (void)::unlink(program.kept->c_str());
        }
      }
      flush_folder(program_folder);
      return std::unexpected(tell_download_page(target, os_error_text(rename_error)));
    }
  }
  flush_folder(program_folder);
  auto replaced = std::make_shared<KeptPrograms>(std::move(kept));

  if (is_plain_file(*source / "README.txt")) {
    if (const auto beside = stage_copy(*source / "README.txt", program_folder, "README.txt", 0644)) {
      if (::rename(beside->c_str(), (program_folder / "README.txt").c_str()) != 0) {
        ::unlink(beside->c_str());
      }
    }
  }
  return replaced;
}

std::expected<void, std::string> install_update(const ProgramRunner& runner,
                                                const fs::path& archive,
                                                const std::optional<fs::path>& program_path) {
  const auto kept = install_update_keeping(runner, archive, program_path);
  if (!kept) return std::unexpected(kept.error());
  (*kept)->drop();
  return {};
}

std::expected<void, std::string> install_update(const ProgramRunner& runner,
                                                const fs::path& archive) {
  return install_update(runner, archive, running_program_path());
}

std::expected<void, std::string> update_command(Host& host, std::span<const std::string> args,
                                                std::string_view platform,
                                                const std::optional<fs::path>& program_path) {
  const bool look_only = args.size() >= 2 && args[1] == "look";
  if (args.size() >= 2 && !look_only) {
    return std::unexpected(std::string("Usage: kuvo update, or: kuvo update look"));
  }
  const std::string own(version);
  const auto found = look_for_update(host.runner, host.data_folder, platform);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    write_line(host.output, "This Kuvo is version " + own + ", the newest.");
    return {};
  }
  const UpdateEntry& entry = **found;
  write_line(host.output, "Version " + entry.version + " is out. This Kuvo is version " + own + ".");
  if (look_only) {
    write_line(host.output,
               "\"kuvo update\" fetches it and puts it in place. The apps keep running.");
    return {};
  }
  {
    // The fetched archive goes once its install has ended, whatever the outcome.
    const auto fetched = download_update(host.runner, host.data_folder, entry);
    if (!fetched) return std::unexpected(fetched.error());
    write_line(host.output, "Fetched and checked: size and SHA-256 are the ones the website names.");
    const auto installed = install_update(host.runner, fetched->archive(), program_path);
    if (!installed) return std::unexpected(installed.error());
  }
  const std::string suffix =
      texts_differ(host.os_word, "macos")
          ? std::string()
          : std::string(" A menu in the menu bar is the old version until it is quit and started "
                        "again.");
  write_line(host.output, "The Kuvo is now version " + entry.version + ". The apps kept running." +
                              suffix);
  return {};
}

std::expected<void, std::string> update_command(Host& host, std::span<const std::string> args) {
  return update_command(host, args, platform::update_platform, running_program_path());
}

}  // namespace kuvo
