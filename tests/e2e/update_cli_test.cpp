// `kuvo update look` and `kuvo update` as a user runs them: a copy of the built program,
// started as its own process, reads a latest-version list from a web server on 127.0.0.1,
// fetches a real archive made with tar, and puts the new program in its own place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"
#include "kuvo/platform.hpp"
#include "kuvo/sha256.hpp"
#include "kuvo_process.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::KuvoRun;
using kuvo::test::read_file;
using kuvo::test::ScopedEnv;
using kuvo::test::TempDir;

const std::string own_version = "0.2.0-alpha.15";
const std::string archive_name = "kuvo-0.3.0.tar.gz";
const std::string new_kuvo = "#!/bin/sh\necho 'kuvo 0.3.0 from the update'\n";
const std::string new_tray = "#!/bin/sh\necho 'kuvo-tray 0.3.0'\n";
const std::string new_readme = "Kuvo 0.3.0\n";

const std::string newer_line = "Version 0.3.0 is out. This Kuvo is version " + own_version + ".\n";

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class UpdateCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(programs_);
    fs::copy_file(KUVO_BINARY, program_);
    fs::permissions(program_, fs::perms(0755));
    old_kuvo_ = read_file(program_);
    archive_ = make_archive();
  }

  // A .tar.gz made with `tar`: one folder holding the new programs and the README.
  std::string make_archive(const std::string& kuvo = new_kuvo) {
    const fs::path staging = temp_ / "staging";
    const fs::path folder = staging / "kuvo-0.3.0";
    fs::create_directories(folder);
    kuvo::test::write_script(folder / "kuvo", kuvo);
    kuvo::test::write_script(folder / "kuvo-tray", new_tray);
    kuvo::test::write_file(folder / "README.txt", new_readme);
    const fs::path archive = temp_ / archive_name;
    const std::string command =
        "tar -czf " + quoted(archive) + " -C " + quoted(staging) + " kuvo-0.3.0";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(archive);
  }

  // An archive made with tar, with these options, of what `staging` holds at its top
  // (by default the folder "kuvo-0.3.0").
  std::string archive_of(const fs::path& staging, const std::string& options = "",
                         const std::string& tops = "kuvo-0.3.0") {
    const fs::path archive = temp_ / "made.tar.gz";
    const std::string command =
        "tar " + options + " -czf " + quoted(archive) + " -C " + quoted(staging) + " " + tops;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(archive);
  }

  // Serves the archive and a list whose line for this build's platform names it.
  void publish(const std::string& version, std::optional<std::string> sha256 = std::nullopt) {
    server_.serve("/downloads/" + archive_name, HttpReply::with_body(archive_));
    server_.serve("/kuvo/latest.txt",
                  HttpReply::with_body("# Kuvo\nformat 1\n" + std::string(platform_) + " " +
                                       version + " " + std::to_string(archive_.size()) + " " +
                                       sha256.value_or(kuvo::sha256_hex(archive_)) + " " +
                                       archive_name + "\n"));
  }

  // Runs the copy, never the built program, and only ever against the local server.
  KuvoRun run_copy(const std::vector<std::string>& args) {
    const char* address = std::getenv("KUVO_UPDATE_ADDRESS");
    EXPECT_TRUE(address != nullptr &&
                std::string(address).starts_with("http://127.0.0.1:"));
    return kuvo::test::run_kuvo_at(program_.string(), args);
  }

  void expect_copy_untouched() {
    EXPECT_EQ(read_file(program_), old_kuvo_);
    EXPECT_FALSE(fs::exists(programs_ / "kuvo-tray"));
    EXPECT_FALSE(fs::exists(programs_ / "README.txt"));
    EXPECT_FALSE(fs::exists(programs_ / ".kuvo.new"));
  }

  static constexpr std::string_view platform_ = kuvo::platform::update_platform;
  HttpServer server_;
  TempDir temp_;
  const fs::path programs_ = temp_ / "programs";
  const fs::path program_ = programs_ / "kuvo";
  const fs::path home_ = temp_ / "home";
  ScopedEnv list_address_{"KUVO_UPDATE_ADDRESS", server_.address("/kuvo/latest.txt")};
  ScopedEnv kuvo_home_{"KUVO_HOME", home_.string()};
  // curl must reach 127.0.0.1 itself, never through a proxy named in the environment.
  ScopedEnv no_proxies_[6] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                              {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                              {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt}};
  std::string old_kuvo_;
  std::string archive_;
};

TEST_F(UpdateCli, LookWithNothingNewer) {
  publish(own_version);
  const KuvoRun run = run_copy({"update", "look"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "This Kuvo is version " + own_version + ", the newest.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server_.requests("/kuvo/latest.txt"), 1u);
  EXPECT_EQ(server_.requests("/downloads/" + archive_name), 0u);
  expect_copy_untouched();
}

TEST_F(UpdateCli, LookWithSomethingNewer) {
  publish("0.3.0");
  const KuvoRun run = run_copy({"update", "look"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, newer_line +
                         "\"kuvo update\" fetches it and puts it in place. The apps keep running.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server_.requests("/downloads/" + archive_name), 0u);
  EXPECT_FALSE(fs::exists(home_ / "update"));
  expect_copy_untouched();
}

TEST_F(UpdateCli, UpdateReplacesTheRunningCopy) {
  publish("0.3.0");
  const KuvoRun run = run_copy({"update"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, newer_line +
                         "Fetched and checked: size and SHA-256 are the ones the website names.\n"
                         "The Kuvo is now version 0.3.0. The apps kept running.\n");
  EXPECT_EQ(run.err, "");

  // The copy that ran is now the archive's program, whole and runnable, beside its fellows.
  EXPECT_EQ(read_file(program_), new_kuvo);
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_EQ(read_file(programs_ / "kuvo-tray"), new_tray);
  EXPECT_EQ(read_file(programs_ / "README.txt"), new_readme);
  EXPECT_FALSE(fs::exists(programs_ / ".kuvo.new"));
  EXPECT_FALSE(fs::exists(programs_ / ".kuvo-tray.new"));
  const KuvoRun after = kuvo::test::run_kuvo_at(program_.string(), {"version"});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, "kuvo 0.3.0 from the update\n");

  // Only the copy was replaced, never the program the build made.
  EXPECT_EQ(read_file(KUVO_BINARY), old_kuvo_);
  // The archive was fetched into the data folder named by KUVO_HOME and went with its
  // folder once the install had ended: updates leave no archives to pile up.
  EXPECT_EQ(server_.requests("/downloads/" + archive_name), 1u);
  EXPECT_TRUE(fs::is_empty(home_ / "update"));
}

TEST_F(UpdateCli, WrongSha256LeavesTheCopyAlone) {
  publish("0.3.0", std::string(64, 'a'));
  const KuvoRun run = run_copy({"update"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, newer_line);
  EXPECT_EQ(run.err,
            "kuvo: The fetched file is not the one the website names: its SHA-256 differs. "
            "It was deleted; nothing was changed.\n");
  EXPECT_EQ(server_.requests("/downloads/" + archive_name), 1u);
  EXPECT_TRUE(fs::is_empty(home_ / "update"));
  expect_copy_untouched();
}

TEST_F(UpdateCli, TwoUpdatesAtOnceLeaveAWholeProgram) {
  // A large program, so that the two runs are still unpacking and copying when they meet.
  const std::string big_kuvo = new_kuvo + "#" + kuvo::test::packs_like_a_program(std::size_t{16} << 20) + "\n";
  archive_ = make_archive(big_kuvo);
  publish("0.3.0");
  for (int round = 0; round < 6; ++round) {
    // The old program back in place, by a rename as an install does it.
    kuvo::test::write_file(programs_ / ".old", old_kuvo_);
    fs::permissions(programs_ / ".old", fs::perms(0755));
    fs::rename(programs_ / ".old", program_);
    KuvoRun runs[2];
    std::latch ready(2);
    std::vector<std::thread> threads;
    for (KuvoRun& run : runs) {
      threads.emplace_back([&] {
        ready.arrive_and_wait();
        run = run_copy({"update"});
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Both say so, and what they put in place is the whole new program.
    for (const KuvoRun& run : runs) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, newer_line +
                             "Fetched and checked: size and SHA-256 are the ones the website names.\n"
                             "The Kuvo is now version 0.3.0. The apps kept running.\n");
    }
    ASSERT_EQ(fs::file_size(program_), big_kuvo.size()) << "round " << round;
    ASSERT_EQ(read_file(program_) == big_kuvo, true) << "round " << round;
    for (const auto& entry : fs::directory_iterator(programs_)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
  }
}

// The largest file anywhere below `folder` seen while `watched` runs, looked at every
// millisecond.
template <typename Run>
std::uintmax_t largest_file_while(const fs::path& folder, Run watched) {
  std::atomic<bool> done{false};
  std::atomic<std::uintmax_t> largest{0};
  std::thread watcher([&] {
    while (!done) {
      std::error_code error;
      for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        const std::uintmax_t size = it->is_regular_file(ignored) ? it->file_size(ignored) : 0;
        if (size != static_cast<std::uintmax_t>(-1) && size > largest) largest = size;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  watched();
  done = true;
  watcher.join();
  return largest;
}

TEST_F(UpdateCli, ABodyWithoutEndStopsPastTheListedSize) {
  // A list that names 1000 bytes and a server whose body never ends: curl's
  // --max-filesize does not stop a body of unknown length.
  server_.serve("/kuvo/latest.txt",
                HttpReply::with_body("format 1\n" + std::string(platform_) + " 0.3.0 1000 " +
                                     std::string(64, 'a') + " " + archive_name + "\n"));
  server_.serve("/downloads/" + archive_name, HttpReply::without_end(std::string(65'536, 'x')));
  fs::create_directories(home_ / "update");
  KuvoRun run;
  const auto started = std::chrono::steady_clock::now();
  // The copy may write files of 8 MiB at most (ulimit -f counts 512-byte blocks): should
  // the download ever run on again, it ends there instead of filling the disk.
  const std::uintmax_t largest = largest_file_while(home_ / "update", [&] {
    run = kuvo::test::run_kuvo_at("/bin/sh", {"-c", "ulimit -f 16384 && exec \"$0\" update", program_.string()});
  });
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, newer_line);
  EXPECT_EQ(run.err,
            "kuvo: The fetched file is larger than the 1000 bytes the website names. It was "
            "deleted; nothing was changed.\n");
  // At most one byte past the size was ever written, and it went with its folder.
  EXPECT_LE(largest, 1001u);
  EXPECT_TRUE(fs::is_empty(home_ / "update"));
  EXPECT_LT(took, std::chrono::seconds(20));
  expect_copy_untouched();
}

// Starts the copy with the arguments, its outputs on the null device; its process id.
pid_t start_copy(const fs::path& program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  EXPECT_EQ(::posix_spawn_file_actions_init(&actions), 0);
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0), 0);
  }
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The bytes of every file below the folder.
std::uintmax_t bytes_below(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) total += it->file_size(ignored);
  }
  return total;
}

TEST_F(UpdateCli, AnInterruptedDownloadStopsAndIsClearedByTheNextUpdate) {
  for (const int signal : {SIGINT, SIGTERM}) {
    // A list that names a large archive, and a server that trickles it without end.
    server_.serve("/kuvo/latest.txt",
                  HttpReply::with_body("format 1\n" + std::string(platform_) + " 0.3.0 50000000 " +
                                       std::string(64, 'a') + " " + archive_name + "\n"));
    server_.serve("/downloads/" + archive_name,
                  HttpReply::without_end(std::string(4096, 'x')).slowly(std::chrono::milliseconds(20), 4096));
    const pid_t pid = start_copy(program_, {"update"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bytes_below(home_ / "update") < 16384 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(bytes_below(home_ / "update"), 16384u) << "the download did not start";
    ASSERT_EQ(::kill(pid, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
    // Nothing goes on writing once the program has gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uintmax_t left = bytes_below(home_ / "update");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(bytes_below(home_ / "update"), left) << "signal " << signal;

    // The next update clears what the interrupted one left, and leaves nothing itself.
    publish("0.3.0");
    const KuvoRun run = run_copy({"update"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(program_), new_kuvo);
    EXPECT_TRUE(fs::is_empty(home_ / "update")) << "signal " << signal;
    // The old program back for the next round.
    fs::copy_file(KUVO_BINARY, program_, fs::copy_options::overwrite_existing);
  }
}

TEST_F(UpdateCli, AProgramThatIsNoFileRefusesTheArchive) {
  // The archive's kuvo-tray is a folder: nothing is replaced, and the archive goes too.
  const fs::path staging = temp_ / "staging-folder";
  kuvo::test::write_script(staging / "kuvo-0.3.0" / "kuvo", new_kuvo);
  fs::create_directories(staging / "kuvo-0.3.0" / "kuvo-tray" / "Contents");
  archive_ = archive_of(staging);
  publish("0.3.0");
  const KuvoRun run = run_copy({"update"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, newer_line + "Fetched and checked: size and SHA-256 are the ones the website names.\n");
  EXPECT_EQ(run.err,
            "kuvo: The archive's \"kuvo-tray\" is not a program file, so nothing was changed. Get "
            "the newest Kuvo from https://kuvo.veltmar.ai/download\n");
  expect_copy_untouched();
  EXPECT_TRUE(fs::is_empty(home_ / "update"));
}

TEST_F(UpdateCli, AnArchiveWithMoreThanOneThingAtItsTopIsRefused) {
  // An update archive holds one folder. Another beside it, or a file, is refused before
  // any program is replaced: the folder first by name is not taken for the update's.
  const std::vector<std::pair<std::string, std::string>> besides = {
      {"a-evil/kuvo", "#!/bin/sh\necho evil\n"},
      {"notes.txt", "not a folder\n"},
  };
  for (const auto& [path, text] : besides) {
    const fs::path staging = temp_ / ("staging-" + path.substr(0, path.find('/')));
    kuvo::test::write_script(staging / "kuvo-0.3.0" / "kuvo", new_kuvo);
    kuvo::test::write_script(staging / "kuvo-0.3.0" / "kuvo-tray", new_tray);
    kuvo::test::write_script(staging / path, text);
    archive_ = archive_of(staging, "", path.substr(0, path.find('/')) + " kuvo-0.3.0");
    publish("0.3.0");
    const KuvoRun run = run_copy({"update"});
    EXPECT_EQ(run.status, 1) << path;
    EXPECT_EQ(run.out, newer_line + "Fetched and checked: size and SHA-256 are the ones the website names.\n");
    EXPECT_EQ(run.err,
              "kuvo: The archive holds more than one folder or file at its top, where an update holds one "
              "folder, so nothing was changed. Get the newest Kuvo from https://kuvo.veltmar.ai/download\n");
    expect_copy_untouched();
    EXPECT_TRUE(fs::is_empty(home_ / "update"));
  }
}

// The update killed at each of its renames and removals in turn (strace stops the program
// with SIGKILL at the N-th one, N = 1, 2, ... until a run ends by itself), then the next
// "kuvo update" as the user types it: it finds nothing newer, and "kuvo" and "kuvo-tray"
// are of one version, with nothing left beside them. The new "kuvo" is the built program
// with a line added at its end, a real program that can run that next update.
TEST_F(UpdateCli, AnUpdateKilledAtAnyRenameLeavesOneVersionOnceTheNextHasRun) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string newer_kuvo = read_file(KUVO_BINARY) + "\n# kuvo 0.3.0\n";
  archive_ = make_archive(newer_kuvo);
  int points = 0;
  int mixed_points = 0;
  int disagreeing = 0;
  for (int point = 1; point < 200; ++point) {
    SCOPED_TRACE("killed at the renames' and removals' number " + std::to_string(point));
    fs::remove_all(programs_);
    fs::remove_all(home_);
    fs::create_directories(programs_);
    fs::copy_file(KUVO_BINARY, program_);
    kuvo::test::write_script(programs_ / "kuvo-tray", "old tray");
    kuvo::test::write_file(programs_ / "README.txt", "old readme");
    publish("0.3.0");
    // The leak check of a sanitizer build does not run under strace.
    const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                                "strace -qq -o /dev/null -e trace=rename,renameat,renameat2,unlink,unlinkat -e "
                                "inject=rename,renameat,renameat2,unlink,unlinkat:signal=KILL:when=" +
                                std::to_string(point) + " " + quoted(program_) + " update >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    ++points;
    const bool mixed = (read_file(program_) == newer_kuvo) != (read_file(programs_ / "kuvo-tray") == new_tray);
    mixed_points += mixed ? 1 : 0;
    publish(own_version);
    const KuvoRun next = run_copy({"update"});
    const bool kuvo_new = read_file(program_) == newer_kuvo;
    const bool tray_new = read_file(programs_ / "kuvo-tray") == new_tray;
    const bool agrees = next.status == 0 && kuvo_new == tray_new &&
                        kuvo::test::names_in(programs_) == std::vector<std::string>{"README.txt", "kuvo", "kuvo-tray"};
    if (!agrees) ++disagreeing;
    EXPECT_TRUE(agrees) << "kuvo " << (kuvo_new ? "new" : "old") << ", kuvo-tray " << (tray_new ? "new" : "old")
                        << "; beside them: " << testing::PrintToString(kuvo::test::names_in(programs_))
                        << "; the next update said: " << next.out << next.err;
    if (mixed) {
      EXPECT_TRUE(next.out.starts_with(
          "An update that was cut off half-way is finished: kuvo and kuvo-tray are of one version again.\n"))
          << next.out;
    }
  }
  std::cout << "[kill] " << points << " kill points (" << mixed_points << " left two versions), " << disagreeing
            << " disagreeing once the next update had run\n";
  EXPECT_GT(points, 3);
}

// Another local user of the computer, made for the test (which needs root) and removed
// with it.
class OtherUser {
 public:
  static constexpr const char* name = "kuvo-upd-other";

  OtherUser() {
    (void)std::system("userdel kuvo-upd-other >/dev/null 2>&1; groupdel kuvo-upd-other >/dev/null 2>&1");
    made_ = std::system("useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "
                        "kuvo-upd-other >/dev/null 2>&1") == 0;
    if (made_) {
      const struct passwd* entry = ::getpwnam(name);
      made_ = entry != nullptr;
      if (made_) {
        uid = entry->pw_uid;
        gid = entry->pw_gid;
      }
    }
  }
  ~OtherUser() {
    if (made_) (void)std::system("userdel kuvo-upd-other >/dev/null 2>&1; groupdel kuvo-upd-other >/dev/null 2>&1");
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool made() const { return made_; }
  uid_t uid = 0;
  gid_t gid = 0;

 private:
  bool made_ = false;
};

// The update while another user of the computer lies in wait: as soon as the fetch folder
// is there, they rename it away and put a folder of their own of that name in its place,
// holding their own archive under the archive's name. Under the umasks 000 and 002 (with
// that user in the group of the data folder) the data folder lets them in, unless the
// update makes its folder its user's alone.
class UpdateCliBesideAnotherUser : public UpdateCli {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user needs root";
    if (!other_.made()) GTEST_SKIP() << "no other user could be made with useradd";
    UpdateCli::SetUp();
    // The other user reaches the data folder's parent, and writes nowhere above it.
    fs::permissions(temp_.path(), fs::perms(0755));
    // What the other user would install: their own "kuvo".
    theirs_ = temp_ / "theirs.tar.gz";
    kuvo::test::write_file(theirs_, make_archive(their_kuvo));
    fs::permissions(theirs_, fs::perms(0644));
    archive_ = make_archive();
    // The body comes late, as over a slow line: time enough for the swap.
    HttpReply late = HttpReply::with_body(archive_);
    late.delay = std::chrono::milliseconds(1500);
    publish("0.3.0");
    server_.serve("/downloads/" + archive_name, late);
  }

  // The other user's watch, until `stop` is there: "swapped" once they put their folder
  // in place of the fetch folder, "kept out" when they never could.
  pid_t start_swapper(const fs::path& report) {
    const std::string script =
        "u=\"$1/update\"; while [ ! -e \"$3\" ]; do for f in \"$u\"/fetch-*; do "
        "case \"$f\" in *-moved|*'*') continue;; esac; "
        "if mv \"$f\" \"$f-moved\" 2>/dev/null; then mkdir \"$f\" && cp \"$2\" \"$f/" + archive_name +
        "\" && chmod 644 \"$f/" + archive_name + "\" && echo swapped && exit 0; fi; done; sleep 0.01; done; "
        "echo kept out";
    posix_spawn_file_actions_t actions;
    EXPECT_EQ(::posix_spawn_file_actions_init(&actions), 0);
    EXPECT_EQ(::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), 0);
    EXPECT_EQ(::posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 0);
    EXPECT_EQ(::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0), 0);
    std::vector<std::string> words = {"setpriv", "--reuid=" + std::to_string(other_.uid),
                                      "--regid=" + std::to_string(other_.gid), "--clear-groups", "sh", "-c",
                                      script, "sh", home_.string(), theirs_.string(), stop_.string()};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, "setpriv", &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // The other user is in the data folder's group from its making on: its parent hands
  // its group down (setgid), as a folder shared with a group does.
  void share_group_with_the_other() {
    ASSERT_EQ(::chown(temp_.path().c_str(), 0, other_.gid), 0);
    fs::permissions(temp_.path(), fs::perms(02755));
  }

  inline static const std::string their_kuvo = "#!/bin/sh\necho 'kuvo of another user'\n";
  OtherUser other_;
  fs::path theirs_;
  const fs::path stop_ = temp_ / "stop";
};

TEST_F(UpdateCliBesideAnotherUser, TheProgramInstalledIsTheOneChecked) {
  for (const mode_t mask : {mode_t{000}, mode_t{002}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    if (mask == 002) share_group_with_the_other();
    const fs::path report = temp_ / "report";
    const pid_t swapper = start_swapper(report);
    const mode_t before = ::umask(mask);
    const KuvoRun run = run_copy({"update"});
    ::umask(before);
    kuvo::test::write_file(stop_, "");
    int status = 0;
    ASSERT_EQ(::waitpid(swapper, &status, 0), swapper);
    EXPECT_EQ(read_file(report), "kept out\n");

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, newer_line +
                           "Fetched and checked: size and SHA-256 are the ones the website names.\n"
                           "The Kuvo is now version 0.3.0. The apps kept running.\n");
    EXPECT_EQ(read_file(program_), new_kuvo);
    // The data folder is written by its user alone, the update folder is theirs alone.
    EXPECT_EQ(fs::status(home_).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
    EXPECT_EQ(fs::status(home_ / "update").permissions() & fs::perms::mask, fs::perms(0700));

    // The next round: the old program, a new data folder.
    fs::copy_file(KUVO_BINARY, program_, fs::copy_options::overwrite_existing);
    fs::remove_all(home_);
    fs::remove(stop_);
  }
}

// The update with the programs and the data folder each on a small disk of its own (a
// tmpfs mounted for the test, which needs root), as a user whose disks are nearly full
// has them: 16 MiB free beside the programs and in the data folder.
class UpdateCliOnSmallDisks : public UpdateCli {
 protected:
  static constexpr std::uint64_t free_space = 16 << 20;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    for (const fs::path& folder : {programs_, home_}) {
      fs::create_directories(folder);
      // Room for the copy of the program beside the free space.
      const std::uint64_t size = free_space + (folder == programs_ ? fs::file_size(KUVO_BINARY) : 0);
      const std::string options = "size=" + std::to_string(size) + ",mode=0755";
      if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        GTEST_SKIP() << "no tmpfs could be mounted: " << std::strerror(errno);
      }
      mounted_.push_back(folder);
    }
    UpdateCli::SetUp();
  }
  void TearDown() override {
    for (const fs::path& folder : mounted_) ::umount2(folder.c_str(), MNT_DETACH);
  }

  static std::uint64_t used(const fs::path& disk) {
    struct statvfs info {};
    if (::statvfs(disk.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
  }

  // Runs the copy's update while the space used on both disks is looked at every
  // millisecond; gives the run and the most that was used on each beyond what was used
  // before.
  KuvoRun update_watching_disks(std::uint64_t& most_on_programs, std::uint64_t& most_on_data) {
    const std::uint64_t before[2] = {used(programs_), used(home_)};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> most[2] = {0, 0};
    std::thread watcher([&] {
      while (!done) {
        for (int i = 0; i < 2; ++i) {
          const std::uint64_t now = used(i == 0 ? programs_ : home_);
          const std::uint64_t grown = now > before[i] ? now - before[i] : 0;
          if (grown > most[i]) most[i] = grown;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const KuvoRun run = run_copy({"update"});
    done = true;
    watcher.join();
    most_on_programs = most[0];
    most_on_data = most[1];
    return run;
  }

  std::vector<fs::path> mounted_;
};

TEST_F(UpdateCliOnSmallDisks, AnArchiveThatUnpacksToTooMuchIsRefusedBeforeItIsWritten) {
  struct Case {
    std::string name;
    // Lays out the archive's folder; gives tar's options.
    std::function<std::string(const fs::path&)> fill;
  };
  const Case cases[] = {
      // A kuvo of 20 GiB: a program's 1 MiB, then a hole, packed as a sparse file. A
      // small archive whose program fills any disk it is copied to.
      {"sparse", [](const fs::path& folder) {
         kuvo::test::write_script(folder / "kuvo", kuvo::test::packs_like_a_program(std::size_t{1} << 20));
         fs::resize_file(folder / "kuvo", std::uintmax_t{20} << 30);
         return std::string("--sparse");
       }},
      // A kuvo of 64 MiB of zeros, which gzip packs a thousand to one.
      {"bomb", [](const fs::path& folder) {
         kuvo::test::write_script(folder / "kuvo", std::string(std::size_t{64} << 20, '\0'));
         return std::string();
       }},
  };
  for (const Case& c : cases) {
    const fs::path staging = temp_ / ("staging-" + c.name);
    fs::create_directories(staging / "kuvo-0.3.0");
    kuvo::test::write_script(staging / "kuvo-0.3.0" / "kuvo-tray", new_tray);
    archive_ = archive_of(staging, c.fill(staging / "kuvo-0.3.0"));
    fs::remove_all(staging);
    publish("0.3.0");
    std::uint64_t on_programs = 0;
    std::uint64_t on_data = 0;
    const KuvoRun run = update_watching_disks(on_programs, on_data);
    const std::uint64_t bound = 20 * archive_.size();
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, newer_line + "Fetched and checked: size and SHA-256 are the ones the website names.\n");
    EXPECT_EQ(run.err, "kuvo: The archive would unpack to more than " + std::to_string(bound) +
                           " bytes, more than an update of its size holds, so it was refused before anything of it "
                           "was written, and nothing was changed. Get the newest Kuvo from "
                           "https://kuvo.veltmar.ai/download\n");
    expect_copy_untouched();
    EXPECT_TRUE(fs::is_empty(home_ / "update"));
    // Nothing was written beside the programs, and beside the data no more than the
    // archive itself (and the folders it went into).
    std::cout << c.name << ": archive " << archive_.size() << " bytes; written at most " << on_programs
              << " bytes beside the programs, " << on_data << " bytes in the data folder\n";
    EXPECT_EQ(on_programs, 0u) << c.name;
    EXPECT_LE(on_data, archive_.size() + 64 * 1024) << c.name;
  }
}

TEST_F(UpdateCliOnSmallDisks, ADiskThatFillsUpIsNamedAsTarSaysIt) {
  // An archive within its bound that the data folder's disk has no room to unpack: tar's
  // cause is quoted, not the line with which it ends.
  const fs::path staging = temp_ / "staging-full";
  kuvo::test::write_script(staging / "kuvo-0.3.0" / "kuvo", kuvo::test::packs_like_a_program(11 << 20));
  archive_ = archive_of(staging);
  publish("0.3.0");
  const KuvoRun run = run_copy({"update"});
  EXPECT_EQ(run.status, 1);
  // "Cannot write: No space left on device", or "Wrote only 1024 of 10240 bytes" when the
  // disk fills within one of tar's writes; never "Exiting with failure status due to
  // previous errors".
  EXPECT_TRUE(run.err.starts_with("kuvo: The archive could not be unpacked.\n    It said: tar: kuvo-0.3.0/kuvo: "))
      << run.err;
  EXPECT_EQ(run.err.find("previous errors"), std::string::npos) << run.err;
  expect_copy_untouched();
  EXPECT_TRUE(fs::is_empty(home_ / "update"));
}

}  // namespace
