// Backups and restores killed at chosen system calls, as a kill or a power loss ends a
// program between any two of its calls: strace's fault injection sends SIGKILL when the
// program's first thread enters the n-th call of one kind. After each kill a later
// command must not misread what was left: a restore never takes a cut backup for a whole
// one, and a start never runs the app over a restore that did not end whole.
//
// The programs run against a Podman that keeps its state (stateful_podman.hpp), whose
// volumes carry a text that the copies carry along. Each sweep prints how many kill
// points it tried and how many left a state that a later command misread.
// KUVO_RACE_PROGRAM runs another `kuvo` (an older build, say) through the same kills.
// KUVO_KILL_POINTS=all tries every call of the first thread; by default every call that
// changes a file or a folder, and some of those that start and wait for programs.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "kuvo_process.hpp"
#include "race_rounds.hpp"
#include "stateful_podman.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::KuvoRun;
using kuvo::test::StatefulPodman;
using kuvo::test::TempDir;
using Words = std::vector<std::string>;

constexpr char strace_program[] = "/usr/bin/strace";
const std::vector<std::string> volumes = {"vorlet-duo-data", "vorlet-duo-db"};

// The kinds of calls tried by default, and how many of each are passed between two
// tries: every call that changes a file or a folder or writes output, and some of those
// that start a program or a thread and wait for it (a program started before the kill
// runs to its end).
const std::map<std::string, int> default_steps = {
    {"rename", 1}, {"renameat", 1}, {"renameat2", 1}, {"mkdir", 1}, {"mkdirat", 1}, {"unlink", 1},
    {"unlinkat", 1}, {"rmdir", 1}, {"fsync", 1}, {"fdatasync", 1}, {"syncfs", 1}, {"sync", 1},
    {"fchmod", 1}, {"write", 1}, {"exit_group", 1}, {"flock", 2}, {"openat", 4}, {"clone3", 4},
    {"clone", 4}, {"vfork", 4}, {"wait4", 4}};

bool every_point() {
  const char* value = std::getenv("KUVO_KILL_POINTS");
  return value != nullptr && std::string(value) == "all";
}

// How many calls of each kind the first thread of a run of `kuvo <words>` makes.
std::map<std::string, int> calls_of(const Words& words, const fs::path& trace) {
  Words args = kuvo::test::strace_options();
  args.insert(args.end(), {"-o", trace.string(), kuvo::test::race_program()});
  args.insert(args.end(), words.begin(), words.end());
  const KuvoRun run = kuvo::test::run_kuvo_at(strace_program, args);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::map<std::string, int> counts;
  std::istringstream lines(kuvo::test::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('(');
    if (open == std::string::npos || open == 0) continue;
    const std::string name = line.substr(0, open);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos) ++counts[name];
  }
  return counts;
}

// The names in a folder; none when it is not there.
std::vector<std::string> entries(const fs::path& folder) {
  return fs::exists(folder) ? kuvo::test::names_in(folder) : std::vector<std::string>{};
}

// Runs the program under test (KUVO_RACE_PROGRAM runs an older build through the same
// kills).
KuvoRun run(const Words& words) { return kuvo::test::run_kuvo_at(kuvo::test::race_program(), words); }

// Whether strace can trace and inject here (a container may forbid ptrace).
bool strace_works() {
  if (!fs::exists(strace_program)) return false;
  const KuvoRun run = kuvo::test::run_kuvo_at(strace_program, {"-qq", "-o", "/dev/null", "/bin/true"});
  return run.status == 0;
}

// The whole app "duo" of the lifecycle races: two containers, a volume each, answering on
// /health; programs that a killed `kuvo` leaves behind are reaped by this process.
class KillPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!strace_works()) GTEST_SKIP() << "strace is missing or may not trace here: run scripts/install-deps.sh";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    app.serve("/health", HttpReply::with_body("ok"));
    kuvo::test::write_file(home / "recipes" / "duo.yaml",
                           kuvo::test::app_with_helper("duo", "Duo", app.port(), "127.0.0.1:5000/kuvo-test:1"));
  }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Runs `kuvo <words>` killed at the n-th call of one kind; false when the run ended
  // before it, not killed. What the killed program left running has ended on return.
  bool killed_at(const Words& words, const std::string& call, int n) {
    Words args = kuvo::test::strace_options();
    args.insert(args.end(), {"-o", "/dev/null", "-e", "inject=" + call + ":signal=KILL:when=" + std::to_string(n),
                             kuvo::test::race_program()});
    args.insert(args.end(), words.begin(), words.end());
    const KuvoRun run = kuvo::test::run_kuvo_at(strace_program, args);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    return run.status == 128 + SIGKILL;
  }

  // Kills `kuvo <words>` at each of its kill points in turn, each time after prepare()
  // has set the state up as the sweep began, and asks check() what disagrees in what the
  // kill left: nothing, or what ("misread: ..." when a later command acted on a wrong
  // reading of it). Prints the tally.
  template <typename Prepare, typename Check>
  void sweep(const std::string& name, const Words& words, Prepare prepare, Check check) {
    prepare();
    const std::map<std::string, int> counts = calls_of(words, scratch / "trace");
    int tried = 0;
    int disagreeing = 0;
    int misread = 0;
    for (const auto& [call, count] : counts) {
      const auto by_default = default_steps.find(call);
      if (!every_point() && by_default == default_steps.end()) continue;
      const int step = every_point() ? 1 : by_default->second;
      // A few more than counted: the count varies a little with timing.
      for (int n = 1; n <= count + 3; n += step) {
        prepare();
        if (!killed_at(words, call, n)) break;
        ++tried;
        const std::string why = check();
        if (why.empty()) continue;
        ++disagreeing;
        misread += why.starts_with("misread: ");
        ADD_FAILURE() << name << ", killed at " << call << " #" << n << ": " << why;
      }
    }
    std::cout << "[kill points] " << name << ": " << tried << " kill points, " << misread << " misread, "
              << disagreeing - misread << " otherwise disagreeing (calls:";
    for (const auto& [call, count] : counts) std::cout << " " << call << " " << count;
    std::cout << ")" << std::endl;
  }

  std::string volume_text(const std::string& volume) const {
    return podman.has_volume(volume) ? podman.volume_content(volume) : std::string("(none)");
  }

  TempDir home;
  TempDir scratch;
  kuvo::test::ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
  HttpServer app;
  StatefulPodman podman{kuvo::test::PodmanPauses{.change = "0", .copy = "0"}};
  kuvo::test::ScopedEnv path{"PATH", podman.path_value()};
};

// A backup of the running app, killed anywhere: any folder of the backup's name holds
// every volume and the settings, and a restore of it gives them back; the folders that a
// killed backup left are hidden, refused by a restore, and removed by the next backup.
TEST_F(KillPoints, ABackupIsWholeOrAbsent) {
  ASSERT_EQ(run({"start", "duo"}).status, 0);
  for (const std::string& volume : volumes) podman.set_volume_content(volume, "data of " + volume + "\n");
  const std::string backed_up_settings = kuvo::test::read_file(home / "apps" / "duo" / ".env") + "PASSWORD=kept\n";
  kuvo::test::write_file(home / "apps" / "duo" / ".env", backed_up_settings);
  const auto running = podman.snapshot();
  const fs::path backups = scratch / "backups";
  const Words backup = {"backup", "duo", backups.string()};

  // A restore of a folder, into another home and another Podman where duo has nothing:
  // whatever disagrees. A folder of the backup's name gives everything back; a hidden
  // one, which a killed backup left, is refused.
  const auto restore_disagrees = [&](const fs::path& folder) -> std::string {
    TempDir other_home;
    kuvo::test::write_file(other_home / "recipes" / "duo.yaml", kuvo::test::read_file(home / "recipes" / "duo.yaml"));
    StatefulPodman empty{kuvo::test::PodmanPauses{.change = "0", .copy = "0"}};
    kuvo::test::ScopedEnv other{"KUVO_HOME", other_home.path().string()};
    kuvo::test::ScopedEnv other_path{"PATH", empty.path_value()};
    const KuvoRun restored = run({"restore", "duo", folder.string()});
    const bool hidden = folder.filename().string().starts_with(".");
    if (restored.status != 0) {
      if (!hidden) return "a folder of the backup's name is refused: " + restored.err;
      if (restored.err.find(" is not a whole backup of Duo: ") == std::string::npos) return "refused: " + restored.err;
      return "";
    }
    for (const std::string& volume : volumes) {
      if (!empty.has_volume(volume) || empty.volume_content(volume) != "data of " + volume + "\n") {
        return "misread: the restore said \"" + restored.out + "\" but " + volume + " holds " +
               (empty.has_volume(volume) ? empty.volume_content(volume) : "nothing");
      }
    }
    if (kuvo::test::read_file(other_home / "apps" / "duo" / ".env") != backed_up_settings) {
      return "misread: the restore put back other settings";
    }
    return "";
  };

  const auto prepare = [&] {
    fs::remove_all(backups);
    podman.restore(running);
    kuvo::test::write_file(home / "apps" / "duo" / ".env", backed_up_settings);
  };
  sweep("backup", backup, prepare, [&]() -> std::string {
    std::string why;
    for (const std::string& name : entries(backups)) {
      if (why.empty()) why = restore_disagrees(backups / name);
    }
    // What the killed backup left goes with the next backup, which is whole.
    if (why.empty() && !entries(backups).empty()) {
      podman.restore(running);
      const KuvoRun next = run(backup);
      std::vector<std::string> hidden;
      for (const std::string& name : entries(backups)) {
        if (name.starts_with(".")) hidden.push_back(name);
      }
      if (next.status != 0) why = "the next backup failed: " + next.err;
      if (why.empty() && !hidden.empty()) why = "the next backup left " + hidden[0];
    }
    return why;
  });
}

// A restore killed anywhere: a start afterwards either refuses, naming the restore to run
// again, which then gives everything back, or finds the app whole (restored, or not
// touched at all); it never runs the app over part of the data or with other secrets.
TEST_F(KillPoints, ARestoreCutShortIsNotStartedOver) {
  ASSERT_EQ(run({"start", "duo"}).status, 0);
  for (const std::string& volume : volumes) podman.set_volume_content(volume, "data of " + volume + "\n");
  const std::string started_settings = kuvo::test::read_file(home / "apps" / "duo" / ".env");
  const std::string backed_up_settings = started_settings + "PASSWORD=kept\n";
  kuvo::test::write_file(home / "apps" / "duo" / ".env", backed_up_settings);
  const fs::path backups = scratch / "backups";
  ASSERT_EQ(run({"backup", "duo", backups.string()}).status, 0);
  ASSERT_EQ(kuvo::test::names_in(backups).size(), 1u);
  const fs::path folder = backups / kuvo::test::names_in(backups).front();
  const Words restore = {"restore", "duo", folder.string()};
  const std::string other_settings = started_settings + "PASSWORD=made-before-the-restore\n";

  // Whether the app is whole now: every volume and the settings from the backup, or
  // nothing of the backup at all.
  const auto whole = [&]() -> std::string {
    int from_backup = 0;
    for (const std::string& volume : volumes) from_backup += volume_text(volume) == "data of " + volume + "\n";
    const bool settings = kuvo::test::read_file(home / "apps" / "duo" / ".env") == backed_up_settings;
    if (from_backup == 2 && settings) return "";
    if (from_backup == 0 && !settings) return "";
    return "misread: the app runs on " + std::to_string(from_backup) + " volumes of the backup, with " +
           (settings ? "its" : "other") + " settings";
  };

  const auto prepare = [&] {
    podman.restore({});
    fs::remove_all(home / "apps");
    kuvo::test::write_file(home / "apps" / "duo" / ".env", other_settings);
  };
  sweep("restore", restore, prepare, [&]() -> std::string {
    KuvoRun started = run({"start", "duo"});
    if (started.status != 0) {
      const std::string refused =
          "kuvo: Duo was not fully restored. Run the restore again: kuvo restore duo " + folder.string() + "\n";
      if (started.err != refused) return "the start said " + started.err;
      const KuvoRun again = run(restore);
      if (again.status != 0) return "the restore run again said " + again.err;
      started = run({"start", "duo"});
      if (started.status != 0) return "the start after the restore said " + started.err;
    }
    return whole();
  });
}

}  // namespace
