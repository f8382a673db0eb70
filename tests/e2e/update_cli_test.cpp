// `kuvo update look` and `kuvo update` as a user runs them: a copy of the built program,
// started as its own process, reads a latest-version list from a web server on 127.0.0.1,
// fetches a real archive made with tar, and puts the new program in its own place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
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
  const std::string big_kuvo = new_kuvo + "#" + std::string(std::size_t{16} << 20, 'n') + "\n";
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
  const fs::path archive = temp_ / "folder.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + quoted(archive) + " -C " + quoted(staging) + " kuvo-0.3.0").c_str()), 0);
  archive_ = read_file(archive);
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

}  // namespace
