#pragma once
// Small helpers shared by the tests: temporary folders, environment and working-folder
// changes undone at scope end, files and scripts written in one call.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// 1 in a build under AddressSanitizer, whose times and memory are the sanitizer's own:
// tests of either look at them only when this is 0.
#if defined(__SANITIZE_ADDRESS__)
#define KUVO_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KUVO_TEST_SANITIZED 1
#endif
#endif
#ifndef KUVO_TEST_SANITIZED
#define KUVO_TEST_SANITIZED 0
#endif

namespace kuvo::test {

// A fresh, empty folder under /tmp, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a convenience.
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with std::nullopt, unsets) an environment variable for the scope,
// restoring the earlier value (or absence) at destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The process's umask for the scope, and so that of the programs it starts meanwhile.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

// Puts a folder first on PATH for the scope.
class PathPrepend {
 public:
  explicit PathPrepend(const std::filesystem::path& folder);

 private:
  static std::string joined(const std::filesystem::path& folder);
  ScopedEnv env_;
};

// Makes a folder the working folder of the process, and so of the programs it starts,
// for the scope; the earlier one is the working folder again at destruction.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& folder);
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path before_;
};

// Writes text to path (creating parent folders), replacing any earlier content.
// Fails the test (via an exception) when the file cannot be written.
void write_file(const std::filesystem::path& path, const std::string& text);
// The whole content of path; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// write_file, then chmod 0755, so the file can be run as a program.
void write_script(const std::filesystem::path& path, const std::string& text);
// The names of the entries of a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);
// `size` letters and digits that gzip packs about as badly as a program: a large new
// program of a test stays within what an update may unpack to.
std::string packs_like_a_program(std::size_t size);
// The permission bits of path (07777), following a link; 0 when it cannot be looked at.
mode_t mode_of(const std::filesystem::path& path);
// The arguments that strace takes before a program it runs, so that the program runs
// under the sanitizer as well: LeakSanitizer does not work in a traced process, so it is
// left out there (the same program's other runs still look for leaks).
std::vector<std::string> strace_options();

}  // namespace kuvo::test
