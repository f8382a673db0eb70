/*
 * Implements scope guards that create a temporary folder, set or unset an environment variable,
 * prepend to PATH, or change the working folder, each undoing its change in its destructor, plus
 * one-call helpers for files, scripts, folder listings and permission bits. PathPrepend is built
 * on ScopedEnv, so restoring PATH uses the same save-then-restore path as any other variable.
 * TempDir cleanup goes through error_code overloads so that failures during removal are dropped
 * rather than thrown. The remaining free functions are independent of each other, except that
 * write_script builds on write_file.
 */
#include "test_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kuvo::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kuvo-test-XXXXXX").string();
  // mkdtemp rewrites the six X's in place, so on success pattern holds the created folder's real
  // name; it needs a writable buffer, hence data() on a non-const string.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder from " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Every filesystem call below takes this error_code, so a failure during cleanup is dropped
  // instead of escaping the destructor.
  std::error_code ignored;
  // Folders made read-only by a test would stop the removal; open them up first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->is_directory(ignored)) {
      // Adding owner rwx to each folder lets remove_all list and delete its entries; files need no
      // change because deleting them depends only on their parent folder's permissions.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // getenv gives null for an absent variable, leaving previous_ empty, so the destructor unsets
  // instead of restoring.
  if (const char* old = std::getenv(name_.c_str())) {
    previous_ = old;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string PathPrepend::joined(const fs::path& folder) {
  const char* old = std::getenv("PATH");
  // An absent or empty PATH yields the folder alone, so no trailing colon is added; an empty PATH
  // entry would mean the current folder to a shell.
  if (old == nullptr || *old == '\0') {
    return folder.string();
  }
  return folder.string() + ":" + old;
}

// joined runs before env_ is constructed, so it reads the original PATH, and env_ records that
// same original value to put back at destruction.
PathPrepend::PathPrepend(const fs::path& folder) : env_("PATH", joined(folder)) {}

WorkingFolder::WorkingFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }

WorkingFolder::~WorkingFolder() { fs::current_path(before_); }

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
  // trunc drops any earlier content; binary keeps the text's bytes and newlines exactly as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // The stream is checked only after close, so a failure while flushing the buffer is caught as
  // well as one on opening.
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_script(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration order is unspecified, so sorting makes the result comparable with a fixed
  // expected list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string packs_like_a_program(std::size_t size) {
  static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // A fixed seed makes the same size always produce the same text on every run.
  std::mt19937 pick(20'240'101);
  std::string text(size, ' ');
  // Each character is one of 62 letters and digits picked by the generator, which leaves the text
  // with little repetition for a compressor to exploit.
  for (char& c : text) c = letters[pick() % letters.size()];
  return text;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // A failed stat gives 0, which callers cannot tell apart from a file whose mode really is 000.
  if (::stat(path.c_str(), &info) != 0) return 0;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return info.st_mode & 07777;
}

std::vector<std::string> strace_options() {
  const char* options = std::getenv("ASAN_OPTIONS");
  // Any existing ASAN_OPTIONS is kept, with a colon separating it from the option appended after
  // it.
  const std::string before = options != nullptr && *options != '\0' ? std::string(options) + ":" : "";
  // -qq quiets strace's own messages, and -E sets the variable in the environment of the traced
  // program.
  return {"-qq", "-E", "ASAN_OPTIONS=" + before + "detect_leaks=0"};
}

}  // namespace kuvo::test
