// What a started program gets of its caller's open files: its three standard streams and
// nothing else, through every way the library starts one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kuvo/runner.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kuvo::test::read_file;
using kuvo::test::TempDir;

namespace {

// Open files of the calling process that are not closed on exec, as a web engine or a
// shell that started this program may leave them: a file, both ends of a pipe, a pair of
// sockets, and one far above the others. Closed at the end of the scope.
class InheritableFiles {
 public:
  InheritableFiles() {
    keep(::open("/dev/null", O_RDONLY));
    int ends[2] = {-1, -1};
    if (::pipe(ends) == 0) {
      keep(ends[0]);
      keep(ends[1]);
    }
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
      keep(pair[0]);
      keep(pair[1]);
    }
    const int high = ::dup2(fds_.front(), 200);
    keep(high);
  }
  ~InheritableFiles() {
    for (const int fd : fds_) ::close(fd);
  }
  InheritableFiles(const InheritableFiles&) = delete;
  InheritableFiles& operator=(const InheritableFiles&) = delete;

  // Every one of them is open here and would pass to a child.
  bool all_inheritable() const {
    if (fds_.size() != 6) return false;
    for (const int fd : fds_) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC) != 0) return false;
    }
    return true;
  }

 private:
  void keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
  }
  std::vector<int> fds_;
};

// The shell's own open descriptors, one number a line. The shell reads its folder in
// /proc itself and keeps the names that are still open after that (the folder's own
// descriptor is closed by then); it runs no redirection while it looks, since it keeps a
// copy of a redirected stream open for the time of that redirection.
constexpr const char* list_own_files =
    "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; true";
// The same into the file named by the shell's first argument.
constexpr const char* list_own_files_into_file =
    "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\" >> \"$1.part\"; done; "
    "mv \"$1.part\" \"$1\"";

// Waits for a file that a program started without waiting writes.
std::string wait_for_file(const fs::path& path) {
  for (int i = 0; i < 400 && !fs::exists(path); ++i) std::this_thread::sleep_for(25ms);
  return fs::exists(path) ? read_file(path) : "(not written)";
}

TEST(StartedPrograms, GetTheThreeStandardStreamsAndNoOtherFileOfTheirCaller) {
  TempDir dir;
  InheritableFiles files;
  ASSERT_TRUE(files.all_inheritable());
  const std::string into_file = list_own_files_into_file;
  struct Way {
    std::string name;
    std::function<std::string(const fs::path& report)> listing;
  };
  const std::vector<Way> ways = {
      {"run_program",
       [](const fs::path&) {
         const auto result = kuvo::ProgramRunner{}.run_program("sh", {"-c", list_own_files}, 10);
         return result ? result->output : "error: " + kuvo::describe_run_error(result.error());
       }},
      {"run_program_attached, quiet",
       [&](const fs::path& report) {
         const auto result = kuvo::ProgramRunner{true}.run_program_attached(
             "sh", {"-c", into_file, "sh", report.string()}, {}, kuvo::AttachMode::Interactive);
         return result ? read_file(report) : "error: " + kuvo::describe_run_error(result.error());
       }},
      {"run_program_attached, interactive",
       [&](const fs::path& report) {
         const auto result = kuvo::ProgramRunner{}.run_program_attached(
             "sh", {"-c", into_file, "sh", report.string()}, {}, kuvo::AttachMode::Interactive);
         return result ? read_file(report) : "error: " + kuvo::describe_run_error(result.error());
       }},
      {"start_detached, outputs shared",
       [&](const fs::path& report) {
         const auto started = kuvo::start_detached({"sh", {"-c", into_file, "sh", report.string()}}, {});
         return started ? wait_for_file(report) : "error: " + started.error();
       }},
      {"start_detached, quiet in a session of its own",
       [&](const fs::path& report) {
         const auto started = kuvo::start_detached({"sh", {"-c", into_file, "sh", report.string()}},
                                                   kuvo::DetachedStart{true, true});
         return started ? wait_for_file(report) : "error: " + started.error();
       }},
  };
  int index = 0;
  for (const Way& way : ways) {
    const fs::path report = dir / ("report-" + std::to_string(index++));
    EXPECT_EQ(way.listing(report), "0\n1\n2\n") << way.name;
  }
  // The caller's own files stay open.
  EXPECT_TRUE(files.all_inheritable());
}

}  // namespace

namespace {

// Whether the process runs: there and not ended (a zombie waits for its parent only).
bool runs(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat.substr(stat.rfind(')') + 2, 1) != "Z";
}

TEST(StartedPrograms, ASignalEndsTheProgramWithItsSessionOnlyWhileItRuns) {
  TempDir temp;
  const fs::path child = temp / "child";
  // A program that starts one of its own and waits for it, as a shell script does.
  const auto started = kuvo::start_watched(
      {"sh", {"-c", "sleep 30 & echo $! > \"$0\"; wait", child.string()}}, kuvo::DetachedStart{.new_session = true});
  ASSERT_TRUE(started) << started.error();
  for (int tries = 0; tries < 500 && !(fs::exists(child) && fs::file_size(child) > 1); ++tries) {
    std::this_thread::sleep_for(10ms);
  }
  const pid_t sleeper = std::stoi(read_file(child));
  EXPECT_TRUE(started->still_running());
  started->send_signal(SIGTERM);
  for (int tries = 0; tries < 500 && started->still_running(); ++tries) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(started->still_running());
  // The program it started went with it: the signal went to the whole session's group.
  for (int tries = 0; tries < 500 && runs(sleeper); ++tries) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(runs(sleeper));
  // Once it has ended, no signal goes anywhere.
  started->send_signal(SIGKILL);
  EXPECT_FALSE(started->still_running());
}

}  // namespace
