// Podman's machine, on the systems that need one, against a fake podman on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "fake_runtime.hpp"
#include "maintenance_fixture.hpp"
#include "kuvo/addresses.hpp"
#include "kuvo/host.hpp"
#include "kuvo/runtime.hpp"

namespace kuvo {
namespace {

using test::call_lines;
using test::FakeAnswer;
using test::FakeCall;
using test::FakeContainer;
using test::ListingStyle;

// The error ensure_podman_machine returns when the machine list names no machine and creation is
// not allowed; prepare_runtime passes it on unchanged, and one test also pins its length so any
// edit to the wording shows up.
const std::string machine_gone =
    "Podman's machine is gone, and with it the apps and their data. Run: kuvo setup\n"
    "  Nothing was created in its place. \"kuvo setup\" makes a new machine; the apps then start empty.";
// Announced before "machine init" runs, and only then; the tests expect it ahead of starting
// whenever a machine is created.
const std::string setting_up = "Setting up Podman for its first use. This downloads its system once ...";
// Announced before every "machine start", whether or not a machine was created first.
const std::string starting = "Starting Podman ...";

// The listing call as call_lines renders it, so the expected call sequences below read as ps,
// machine list, and so on.
const std::string& ps = test::listing_call;

class MachineTest : public test::FakePodmanTest {
 protected:
  // Podman runs but its listing fails, as it does while its machine is stopped.
  void podman_down() { fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: unable to connect to Podman")); }

  // Records each announcement in the order it is made, so tests can compare the whole sequence;
  // allow_init says whether an empty machine list may lead to "machine init".
  std::expected<MachineOutcome, std::string> ensure(bool allow_init) {
    return ensure_podman_machine(runner, [this](std::string_view text) { announced.emplace_back(text); },
                                 allow_init);
  }

  // Built with true, the quiet form of the runner; PodmanStepRunsAttached builds a loud one with
  // false to show the other behaviour.
  ProgramRunner runner{true};
  std::vector<std::string> announced;
};

// A listing that works means the machine is already up: one call, no announcement, started stays
// false.
TEST_F(MachineTest, NothingToDoWhenTheListingWorks) {
  fake.answer_listing("podman", ListingStyle::podman_4, {});
  auto outcome = ensure(true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->started);
  EXPECT_EQ(call_lines(fake.calls("podman")), (std::vector<std::string>{ps}));
  EXPECT_TRUE(announced.empty());
}

// With podman absent, ensure_podman_machine succeeds without calling anything, leaving the missing
// runtime for the runtime choice to report.
TEST_F(MachineTest, NothingToDoWhenPodmanIsMissing) {
  fake.uninstall("podman");
  auto outcome = ensure(true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->started);
  EXPECT_TRUE(fake.calls("podman").empty());
  EXPECT_TRUE(announced.empty());
}

// A non-empty machine list goes straight to "machine start"; init is skipped, so only the starting
// announcement appears.
TEST_F(MachineTest, ExistingMachineIsStarted) {
  podman_down();
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints("podman-machine-default\n"));
  auto outcome = ensure(true);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->started);
  EXPECT_EQ(call_lines(fake.calls("podman")),
            (std::vector<std::string>{ps, "machine list --format {{.Name}}", "machine start"}));
  EXPECT_EQ(announced, (std::vector<std::string>{starting}));
}

// Lines holding only blanks and tabs name no machine, so init runs before the start, each with its
// own announcement.
TEST_F(MachineTest, BlankMachineListMeansNoMachine) {
  podman_down();
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints("\n  \n\t\n"));
  auto outcome = ensure(true);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->started);
  EXPECT_EQ(call_lines(fake.calls("podman")),
            (std::vector<std::string>{ps, "machine list --format {{.Name}}", "machine init", "machine start"}));
  EXPECT_EQ(announced, (std::vector<std::string>{setting_up, starting}));
}

// With creation forbidden, the run stops after the machine list: no init, no start and no
// announcement, only machine_gone.
TEST_F(MachineTest, NoMachineAndCreationNotAllowed) {
  podman_down();
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints(""));
  auto outcome = ensure(false);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), machine_gone);
  EXPECT_EQ(outcome.error().size(), 175u);
  EXPECT_EQ(call_lines(fake.calls("podman")), (std::vector<std::string>{ps, "machine list --format {{.Name}}"}));
  EXPECT_TRUE(announced.empty());
}

// A machine list that errs, is killed by a signal or exits 1 silently says nothing about whether a
// machine exists, so the start is tried even with allow_init false, and nothing is created.
TEST_F(MachineTest, UnreadableMachineListStillTriesTheStart) {
  podman_down();
  // Podman 4 as root on Linux answers this way; whatever the reason, nothing is created.
  for (FakeAnswer list : {FakeAnswer::fails(125, "Error: cannot run command \"podman machine list\" as root"),
                          FakeAnswer::killed_by(9), FakeAnswer::exits(1)}) {
    // Calls and announcements are reset each round so every round's expectations cover that answer
    // alone.
    fake.clear_calls();
    announced.clear();
    fake.answer("podman", {"machine", "list"}, list);
    auto outcome = ensure(false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(outcome->started);
    EXPECT_EQ(call_lines(fake.calls("podman")),
              (std::vector<std::string>{ps, "machine list --format {{.Name}}", "machine start"}));
    EXPECT_EQ(announced, (std::vector<std::string>{starting}));
  }
}

// A failed init ends the run before any start is tried; the error names the step and refers to the
// output the step already printed.
TEST_F(MachineTest, FailedInitStopsBeforeTheStart) {
  podman_down();
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints(""));
  fake.answer("podman", {"machine", "init"}, FakeAnswer::fails(1, "Error: no space left"));
  EXPECT_EQ(ensure(true).error(), "Podman could not be set up: \"podman machine init\" failed; see the output above.");
  EXPECT_EQ(call_lines(fake.calls("podman")),
            (std::vector<std::string>{ps, "machine list --format {{.Name}}", "machine init"}));
  EXPECT_EQ(announced, (std::vector<std::string>{setting_up}));
}

// An error exit and a kill by signal 15 give the same message, so the start's failure text does
// not depend on how it failed.
TEST_F(MachineTest, FailedStart) {
  podman_down();
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints("podman-machine-default\n"));
  for (FakeAnswer start : {FakeAnswer::fails(125, "Error: vfkit exited unexpectedly"), FakeAnswer::killed_by(15)}) {
    fake.answer("podman", {"machine", "start"}, start);
    EXPECT_EQ(ensure(true).error(),
              "Podman could not be started: \"podman machine start\" failed; see the output above.");
  }
}

// When the program itself cannot be run, the message ends with the not-found reason instead of
// pointing at output that never appeared.
TEST_F(MachineTest, PodmanStepThatCannotRun) {
  fake.uninstall("podman");
  EXPECT_EQ(run_podman_step(runner, "machine", "start", "Podman could not be started").error(),
            "Podman could not be started: \"podman machine start\" failed (the program was not found).");
  EXPECT_EQ(run_podman_step(runner, "machine", "init", "Podman could not be set up").error(),
            "Podman could not be set up: \"podman machine init\" failed (the program was not found).");
}

TEST_F(MachineTest, PodmanStepRunsAttached) {
  // Not quiet: the step's own output goes to the terminal, nothing is captured.
  ProgramRunner loud{false};
  fake.answer("podman", {"machine", "start"}, FakeAnswer::prints("Machine \"podman-machine-default\" started\n"));
  EXPECT_TRUE(run_podman_step(loud, "machine", "start", "Podman could not be started").has_value());
  auto calls = fake.calls("podman");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"machine", "start"}));
}

// ---------------------------------------------------------------------------------------
// prepare_runtime on a system that needs the machine.

class PrepareTest : public MachineTest {
 protected:
  // Only the data folder, runner, output stream and the os word are filled; the os word decides
  // whether prepare_runtime looks at Podman's machine at all, and macOS is one that needs it.
  Host host(const std::string& os_word = "macos") {
    return Host{data, {}, runner, out, {}, {}, {}, {}, os_word};
  }
  // Creates the parent folders and a one-line file; the tests rely on the file existing under a
  // given name, not on what it holds.
  void write(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "VORLET_PORT=5678\n";
  }

  // Starts out absent, so prepare_runtime sees no apps folder until a test writes one.
  std::filesystem::path data = fake.folder() / "data";
  std::ostringstream out;
};

// The three listing answers go, in order, to find_runtime (fails), ensure_podman_machine (fails,
// so the machine is looked at) and the second choice after the start (succeeds); docker is asked
// once, during the first choice.
TEST_F(PrepareTest, StartsTheMachineAndChoosesAgain) {
  fake.answer_in_turn("podman", {"ps"},
                      {FakeAnswer::fails(125, "Error: unable to connect to Podman"),
                       FakeAnswer::fails(125, "Error: unable to connect to Podman"),
                       FakeAnswer::prints(test::listing_output(ListingStyle::podman_5,
                                                               std::vector<FakeContainer>{{"vorlet-n8n", "running", {}}}))});
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints("podman-machine-default\n"));
  auto prepared = prepare_runtime(host());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(prepared->kind.program, "podman");
  EXPECT_EQ(prepared->containers.at("vorlet-n8n").state, "running");
  // Announcements reach the host's output stream, each followed by a newline.
  EXPECT_EQ(out.str(), starting + "\n");
  EXPECT_EQ(call_lines(fake.calls("podman")),
            (std::vector<std::string>{ps, ps, "machine list --format {{.Name}}", "machine start", ps}));
  EXPECT_EQ(fake.calls("docker").size(), 1u);
}

// In each of the three rounds no app has a settings file, so a missing machine may be created:
// init and start run, and because the fake's listing keeps failing, the second choice's "Podman is
// installed" sentence is the result.
TEST_F(PrepareTest, CreatesTheFirstMachineWhileNoAppHasSettings) {
  podman_down();
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints(""));
  // No apps folder; an apps folder whose apps have no settings file; an apps "folder"
  // that cannot be read.
  for (int round = 0; round < 3; ++round) {
    // Files with other names, and a folder named .env, do not count as an app's settings file.
    if (round == 1) {
      std::filesystem::remove_all(data);
      write(data / "apps" / "n8n" / "running");
      write(data / "apps" / "ollama" / ".env.bak");
      std::filesystem::create_directories(data / "apps" / "open-webui" / ".env" / "inside");
    }
    if (round == 2) {
      std::filesystem::remove_all(data);
      // Here apps is a plain file, so it cannot be read as a folder of apps.
      write(data / "apps");
    }
    fake.clear_calls();
    // Clears the captured output so each round's announcements are compared on their own.
    out.str("");
    auto prepared = prepare_runtime(host());
    // The machine started, yet the fake's listing still fails: the second choice's sentence.
    EXPECT_TRUE(prepared.error().starts_with("No usable container runtime was found.\n  Podman is installed"));
    EXPECT_EQ(out.str(), setting_up + "\n" + starting + "\n") << round;
    EXPECT_EQ(call_lines(fake.calls("podman")), (std::vector<std::string>{ps, ps, "machine list --format {{.Name}}",
                                                                          "machine init", "machine start", ps}))
        << round;
  }
}

// One app with a .env file forbids creating a machine: the run stops after the machine list with
// machine_gone and announces nothing.
TEST_F(PrepareTest, MachineIsGoneWhenAnAppHasSettings) {
  podman_down();
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints(" \n"));
  write(data / "apps" / "n8n" / "running");
  write(data / "apps" / "ollama" / ".env");
  EXPECT_EQ(prepare_runtime(host()).error(), machine_gone);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(call_lines(fake.calls("podman")), (std::vector<std::string>{ps, ps, "machine list --format {{.Name}}"}));
}

// Without podman no machine command runs; docker is still asked once, and the not-installed
// sentence is the result.
TEST_F(PrepareTest, PodmanMissingRunsNoMachineCommand) {
  fake.uninstall("podman");
  auto prepared = prepare_runtime(host());
  EXPECT_TRUE(prepared.error().starts_with("No usable container runtime was found.\n  Podman is not installed.\n"));
  EXPECT_TRUE(fake.calls("podman").empty());
  EXPECT_EQ(fake.calls("docker").size(), 1u);
  EXPECT_EQ(out.str(), "");
}

// A failed start is returned as it is, without a second runtime choice after it.
TEST_F(PrepareTest, FailedStartIsTheResult) {
  podman_down();
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints("podman-machine-default\n"));
  fake.answer("podman", {"machine", "start"}, FakeAnswer::fails(125, "Error: already running"));
  EXPECT_EQ(prepare_runtime(host()).error(),
            "Podman could not be started: \"podman machine start\" failed; see the output above.");
}

// A working docker wins the first choice, so Podman's machine is never looked at and podman is
// asked only its one listing.
TEST_F(PrepareTest, DockerWorkingNeedsNoMachine) {
  podman_down();
  fake.answer_listing("docker", ListingStyle::docker, {});
  auto prepared = prepare_runtime(host());
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->kind.program, "docker");
  EXPECT_EQ(call_lines(fake.calls("podman")), (std::vector<std::string>{ps}));
}

// Every write to this stream fails, and badbit makes the stream throw; prepare_runtime still runs
// all five podman calls through to the second listing, so a failed announcement does not change
// the run.
TEST_F(PrepareTest, FailedAnnouncementIsIgnored) {
  podman_down();
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints("podman-machine-default\n"));
  struct Failing : std::streambuf {
    // Returning eof from overflow marks every character written as failed.
    int overflow(int) override { return traits_type::eof(); }
  } failing;
  std::ostream broken(&failing);
  broken.exceptions(std::ios::badbit);
  Host broken_host{data, {}, runner, broken, {}, {}, {}, {}, "macos"};
  auto prepared = prepare_runtime(broken_host);
  EXPECT_TRUE(prepared.error().starts_with("No usable container runtime was found.\n"));
  EXPECT_EQ(call_lines(fake.calls("podman")).back(), ps);
  // The five calls are ps, ps, machine list, machine start and the final ps.
  EXPECT_EQ(fake.calls("podman").size(), 5u);
}

// Only the second announcement, with its newline, reaches the buffer, so the earlier failed write
// does not block the later one.
TEST_F(PrepareTest, AFailedAnnouncementDoesNotSilenceTheNextOne) {
  podman_down();
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints(""));
  // An output that fails its first write only, as a full disk that was then cleared.
  struct FailsOnce : std::stringbuf {
    // Set on the first write, which the test checks to prove the failure really happened.
    bool failed = false;
    std::streamsize xsputn(const char* text, std::streamsize count) override {
      if (!failed) {
        failed = true;
        // Reporting zero characters written is a failed write to the stream, which sets its
        // badbit.
        return 0;
      }
      return std::stringbuf::xsputn(text, count);
    }
  } once;
  std::ostream flaky(&once);
  Host flaky_host{data, {}, runner, flaky, {}, {}, {}, {}, "macos"};
  (void)prepare_runtime(flaky_host);
  EXPECT_TRUE(once.failed);
  EXPECT_EQ(once.str(), starting + "\n");
  EXPECT_EQ(call_lines(fake.calls("podman")),
            (std::vector<std::string>{ps, ps, "machine list --format {{.Name}}", "machine init", "machine start", ps}));
}

// ---------------------------------------------------------------------------------------
// A Podman that does not answer is killed after 15 s and counts as not answering. The
// four cases run side by side, so the test waits 15 s once.

TEST_F(MachineTest, NoAnswerWithinFifteenSeconds) {
  // The runner's seconds are shortened; the deadlines the calls give stay as they are.
  runner.one_second = std::chrono::milliseconds(100);
  // Deadlines are counted in the runner's seconds, so the 15-second deadline lasts 1.5 s of real
  // time here, and all the bounds below are written in these seconds.
  const auto second = runner.one_second;
  // In the order the calls arrive: find_runtime's listing hangs; ensure_podman_machine's
  // listing fails so that the machine list (which hangs) is asked; a second
  // ensure_podman_machine's listing hangs; podman_is_installed's listing hangs.
  fake.answer_in_turn("podman", {"ps"},
                      {FakeAnswer::hangs(), FakeAnswer::fails(125, "Error: unable to connect to Podman"),
                       FakeAnswer::hangs()});
  // Only the second ensure_podman_machine gets as far as the machine list, so this hanging answer
  // is met exactly once.
  fake.answer("podman", {"machine", "list"}, FakeAnswer::hangs());
  // Counts the listing calls recorded so far; each call is matched on its first argument, "ps".
  auto listings = [this] {
    std::size_t count = 0;
    for (const FakeCall& call : fake.calls("podman")) count += call.args.at(0) == "ps";
    return count;
  };
  // Polls for up to 500 × 10 ms = 5 s, so each task's listing is made before the next task starts
  // and the in-turn answers reach the callers in the intended order.
  auto wait_for_listings = [&](std::size_t count) {
    for (int i = 0; i < 500 && listings() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(listings(), count);
  };
  using Clock = std::chrono::steady_clock;
  // Returns the work's result together with how long it took, so each task can be checked against
  // the deadline.
  auto timed = [](auto work) {
    auto begin = Clock::now();
    auto result = work();
    return std::pair{result, Clock::now() - begin};
  };

  // Each task runs on its own thread, so the four deadlines overlap and the test waits them out
  // once.
  auto found = std::async(std::launch::async, [&] { return timed([&] { return find_runtime(runner); }); });
  wait_for_listings(1);
  std::vector<std::string> second_announced;
  // allow_init is false here: its listing fails, the machine list hangs, and the start is tried
  // without creating anything.
  auto started = std::async(std::launch::async, [&] {
    return timed([&] {
      return ensure_podman_machine(runner, [&](std::string_view text) { second_announced.emplace_back(text); },
                                   false);
    });
  });
  wait_for_listings(2);
  auto not_started = std::async(std::launch::async, [&] { return timed([&] { return ensure(true); }); });
  wait_for_listings(3);
  auto installed = std::async(std::launch::async, [&] { return timed([&] { return podman_is_installed(runner); }); });

  auto [choice, choice_took] = found.get();
  EXPECT_EQ(choice.error(),
            "No usable container runtime was found.\n"
            "  Podman is installed but did not answer (no answer in time). Start it with: podman machine start (the "
            "first time: podman machine init)\n"
            "  Docker is installed but not running. Start the Docker service.\n"
            "    It said: Cannot connect to the Docker daemon\n"
            "Start it and try again.");
  // At least the full deadline; the upper bound of 18 leaves room for docker's own listing and for
  // scheduling.
  EXPECT_GE(choice_took, 15 * second);
  EXPECT_LT(choice_took, 18 * second);

  // The machine list did not answer: the start is tried without creating anything.
  auto [machine, machine_took] = started.get();
  // The fake gives "machine start" no answer of its own, and the start counts as a success.
  ASSERT_TRUE(machine.has_value()) << machine.error();
  EXPECT_TRUE(machine->started);
  EXPECT_EQ(second_announced, (std::vector<std::string>{starting}));
  EXPECT_GE(machine_took, 15 * second);
  EXPECT_LT(machine_took, 18 * second);

  // A listing that does not answer is not helped by a machine.
  auto [nothing, nothing_took] = not_started.get();
  // A hanging listing is not a stopped machine, so ensure(true) returns without starting or
  // announcing anything.
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->started);
  EXPECT_TRUE(announced.empty());
  EXPECT_GE(nothing_took, 15 * second);

  auto [is_installed, installed_took] = installed.get();
  // A podman that does not answer still counts as installed.
  EXPECT_TRUE(is_installed);
  EXPECT_GE(installed_took, 15 * second);

  // Across all four tasks, exactly one machine list and one start were made, no init, and four
  // listings: one per task.
  std::size_t inits = 0, starts = 0, lists = 0;
  for (const FakeCall& call : fake.calls("podman")) {
    inits += call.joined() == "machine init";
    starts += call.joined() == "machine start";
    lists += call.joined() == "machine list --format {{.Name}}";
  }
  EXPECT_EQ(lists, 1u);
  EXPECT_EQ(inits, 0u);
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(listings(), 4u);
}

// ---------------------------------------------------------------------------------------
// The check of Windows' Linux subsystem.

class WslTest : public MachineTest {
 protected:
  // Returns check_wsl's hint for a host with the given os word; an empty string means there is
  // nothing to add.
  std::string check(const std::string& os_word) {
    Host host{fake.folder(), {}, runner, out, {}, {}, {}, {}, os_word};
    return check_wsl(host);
  }
  std::ostringstream out;
};

// On other systems the check returns nothing and calls no program at all, wsl included.
TEST_F(WslTest, OnlyOnWindows) {
  fake.install("wsl");
  EXPECT_EQ(check("macos"), "");
  EXPECT_EQ(check("linux"), "");
  EXPECT_TRUE(fake.calls().empty());
}

// A working "wsl --status" leads to the virtualization hint; a failure, a kill or a missing wsl
// leads to the not-ready hint with its install steps.
TEST_F(WslTest, Hints) {
  const std::string virtualization =
      "\n  If the output above mentions virtualization, turn it on in the computer's firmware settings (BIOS or "
      "UEFI). Then restart the computer and run \"kuvo setup\" again. Help: " +
      std::string(addresses::help_page);
  const std::string not_ready =
      "\n  Windows' Linux subsystem (WSL), which Podman needs, is not ready. Open PowerShell as administrator and "
      "run: wsl --install\n  Then restart the computer and run \"kuvo setup\" again, or press \"Set up Podman\" in "
      "the Kuvo window.";

  // With no answer set for --status, the call succeeds.
  fake.install("wsl");
  EXPECT_EQ(check("windows"), virtualization);
  ASSERT_EQ(fake.calls("wsl").size(), 1u);
  EXPECT_EQ(fake.calls("wsl")[0].args, (std::vector<std::string>{"--status"}));

  fake.answer("wsl", {"--status"}, FakeAnswer::fails(1, "not installed"));
  EXPECT_EQ(check("windows"), not_ready);
  fake.answer("wsl", {"--status"}, FakeAnswer::killed_by(9));
  EXPECT_EQ(check("windows"), not_ready);
  fake.uninstall("wsl");
  EXPECT_EQ(check("windows"), not_ready);
}

}  // namespace
}  // namespace kuvo
