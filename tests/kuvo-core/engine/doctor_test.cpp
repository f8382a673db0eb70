// The doctor and setup commands against fake runtimes, installers and Podman machines on
// PATH: Podman's machine, winget and WSL do not exist on this computer, and the "macos"
// and "windows" branches are chosen by the host context's operating-system word.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_host.hpp"
#include "fake_runtime.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/doctor.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/runtime.hpp"
#include "maintenance_fixture.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace kuvo {
namespace {

using test::call_lines;
using test::FakeAnswer;
using test::FakeRuntime;
using test::ListingStyle;
using test::TempDir;
using test::TestHost;

using Line = std::vector<std::string>;

// The call line the fake records when a runtime is asked to list containers; call lists below are
// compared against it.
const std::string& ps = test::listing_call;
// The exact arguments the installer must receive; the Windows tests check it was called with only
// this line.
const std::string winget_line =
    "install --exact --id RedHat.Podman --accept-source-agreements --accept-package-agreements";
const std::string installing =
    "Installing Podman. This accepts the terms of the installer's package lists and of Podman for you. Your "
    "computer may ask for permission ...";
const std::string podman_not_running_hint =
    " Start it with: podman machine start (the first time: podman machine init)";
// Added to a Windows failure when the wsl command fails; the cases below expect it after a failed
// install and after a failed machine start.
const std::string wsl_not_ready =
    "\n  Windows' Linux subsystem (WSL), which Podman needs, is not ready. Open PowerShell as administrator and "
    "run: wsl --install\n  Then restart the computer and run \"kuvo setup\" again, or press \"Set up Podman\" in "
    "the Kuvo window.";

// Adds `added` sample recipes named mine0, mine1, … on ports from 39000 upward to the built-in
// ones, so doctor can count added recipes apart from built-in ones.
std::vector<Recipe> builtins_and(std::size_t added) {
  std::vector<Recipe> recipes = builtin_recipes();
  for (std::size_t i = 0; i < added; ++i) {
    recipes.push_back(test::sample_recipe("mine" + std::to_string(i), static_cast<std::uint16_t>(39000 + i)));
  }
  return recipes;
}

// Each test gets the fake programs activated, a fresh data folder, and a host over it with only
// the built-in recipes.
class RuntimeCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    fake.activate();
    for (const char* program : {"podman", "winget", "wsl", "powershell"}) {
      // Stops at once if a real copy of one of these programs would be found, since the tests rely
      // on each being absent unless the fake installs it.
      ASSERT_TRUE(fake.really_missing(program)) << program << " lies in one of the runner's fixed folders";
    }
    // A Docker client may lie in a folder the runner looks in; the fake one stands first.
    docker_down();
  }

  // Runs with the fixture's own host; tests that change the operating-system word or the recipes
  // build their own TestHost instead.
  std::expected<void, std::string> run(const Line& line) {
    Host host = test_host.host();
    return run_command(host, line);
  }

  // Podman installed and answering the listing with no containers in its 4.x format, that is, a
  // running Podman.
  void podman_answers() { fake.install("podman"); fake.answer_listing("podman", ListingStyle::podman_4, {}); }
  // Podman installed but its listing fails with exit 125, which is reported as installed but not
  // running.
  void podman_down() {
    fake.install("podman");
    fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: unable to connect to Podman socket"));
  }
  // Called in SetUp, so each test starts with Docker installed but down unless it is answered
  // otherwise.
  void docker_down() {
    fake.install("docker");
    fake.answer("docker", {"ps"}, FakeAnswer::fails(1, "Cannot connect to the Docker daemon"));
  }

  FakeRuntime fake;
  TempDir data;
  // Members are built in declaration order, so `data` exists before test_host takes its path.
  TestHost test_host{data.path(), builtins_and(0)};
};

// ---------------------------------------------------------------------------------------
// doctor

TEST_F(RuntimeCommandTest, DoctorCountsRecipesAndShowsTheRuntimesVersion) {
  struct Case {
    std::size_t added;
    std::string recipe_line;
  };
  // With no added recipes only the built-in count of 4 is printed, and with 2 added the line also
  // names them.
  for (const Case& c : {Case{0, "Recipes: 4 built in"}, Case{2, "Recipes: 4 built in, 2 added on this computer"}}) {
    TestHost host_of_case(data.path(), builtins_and(c.added));
    podman_answers();
    fake.answer("podman", {"--version"}, FakeAnswer::prints("podman version 4.3.1\n"));
    Host host = host_of_case.host();
    // Words after "doctor" are ignored rather than refused.
    auto result = run_command(host, Line{"doctor", "extra", "words"});
    ASSERT_TRUE(result.has_value()) << result.error();
    // Three lines: the data folder, the recipe count, and the runtime with its version text in
    // parentheses.
    EXPECT_EQ(host_of_case.output(), "Data:    " + data.path().string() + "\n" + c.recipe_line +
                                         "\nRuntime: Podman (podman version 4.3.1)\n");
  }
  // Docker is not asked while Podman answers.
  EXPECT_EQ(call_lines(fake.calls()), (std::vector<std::string>{ps, "--version", ps, "--version"}));
}

// The version text is trimmed of surrounding spaces and line breaks, shown even when the command
// exits with 3, and has an inner line feed written out. It is empty when nothing was printed or
// the program was killed, and is cut after its first 300 characters, followed by a three-byte
// mark.
TEST_F(RuntimeCommandTest, DoctorShowsTheVersionTextWhateverTheExitCode) {
  struct Case {
    FakeAnswer answer;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {FakeAnswer::exits(3, "  Docker version 28.2.2, build e6534b4\r\n\n", "a warning\n"),
       "Docker version 28.2.2, build e6534b4"},
      // Another program's text is written out where it is not plain.
      {FakeAnswer::exits(0, "two\nlines\n"), "two\\x0alines"},
      {FakeAnswer::exits(0, ""), ""},
      {FakeAnswer::killed_by(9), ""},
      // A runaway line is quoted in a readable length.
      {FakeAnswer::exits(0, "Docker version " + std::string(1000, '9') + "\n"),
       "Docker version " + std::string(285, '9') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    TestHost host_of_case(data.path(), builtins_and(0));
    // Docker answers with an empty listing while Podman is not installed, so Docker is the runtime
    // doctor reports.
    fake.install("docker");
    fake.answer_listing("docker", ListingStyle::docker, {});
    fake.answer("docker", {"--version"}, c.answer);
    Host host = host_of_case.host();
    auto result = run_command(host, Line{"doctor"});
    ASSERT_TRUE(result.has_value()) << result.error();
    // Only the runtime line is checked here, since the data and recipe lines are covered above.
    EXPECT_TRUE(host_of_case.output().ends_with("\nRuntime: Docker (" + c.shown + ")\n")) << host_of_case.output();
  }
}

// With both runtimes down, doctor still prints its data and recipe lines, then fails with a
// sentence and what each runtime said, Podman first. Each runtime is asked to list once and never
// for its version.
TEST_F(RuntimeCommandTest, DoctorWithoutARuntimeWritesTwoLinesAndReturnsTheRuntimeSentence) {
  podman_down();
  auto result = run(Line{"doctor"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "No usable container runtime was found.\n"
            "  Podman is installed but not running." + podman_not_running_hint +
                "\n    It said: Error: unable to connect to Podman socket\n"
                "  Docker is installed but not running. Start the Docker service.\n"
                "    It said: Cannot connect to the Docker daemon\n"
                "Start it and try again.");
  EXPECT_EQ(test_host.output(), "Data:    " + data.path().string() + "\nRecipes: 4 built in\n");
  EXPECT_EQ(call_lines(fake.calls()), (std::vector<std::string>{ps, ps}));
}

// ---------------------------------------------------------------------------------------
// setup

TEST_F(RuntimeCommandTest, SetupWithAWorkingRuntimeDoesNothing) {
  // Under every operating-system word Docker answers and Podman is missing, so setup lists once
  // and runs no installer, even with winget present.
  for (const std::string os : {"linux", "macos", "windows"}) {
    // The fake's programs and answers carry over between rounds, so only the recorded calls are
    // cleared.
    fake.clear_calls();
    // Docker answers and Podman is missing: no installer runs, even on Windows.
    fake.install("docker");
    fake.answer_listing("docker", ListingStyle::docker, {});
    fake.install("winget");
    TestHost host_of_case(data.path(), builtins_and(0));
    host_of_case.os_word = os;
    Host host = host_of_case.host();
    auto result = run_command(host, Line{"setup"});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(host_of_case.output(), "Docker is running. Nothing to set up.\n") << os;
    EXPECT_EQ(call_lines(fake.calls()), (std::vector<std::string>{ps})) << os;
  }
  // With Podman now answering as well, setup reports Podman, which is asked before Docker.
  podman_answers();
  auto result = run(Line{"setup"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(test_host.output().ends_with("Podman is running. Nothing to set up.\n"));
}

TEST_F(RuntimeCommandTest, SetupWithoutPodmanSaysHowToInstallIt) {
  struct Case {
    std::string os;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"macos",
       "Podman is not installed. Install it with its installer from https://podman.io (or: brew install podman), "
       "then run: kuvo setup"},
      {"linux",
       "Podman is not installed. Install it with your system's package manager (Ubuntu and Debian: sudo apt "
       "install podman; Fedora: sudo dnf install podman), then run: kuvo setup"},
      // Any word other than the two is treated as Linux.
      {"freebsd",
       "Podman is not installed. Install it with your system's package manager (Ubuntu and Debian: sudo apt "
       "install podman; Fedora: sudo dnf install podman), then run: kuvo setup"},
  };
  // winget is present in every round, yet no round runs it, since none of these words is
  // "windows".
  fake.install("winget");
  for (const Case& c : cases) {
    fake.clear_calls();
    TestHost host_of_case(data.path(), builtins_and(0));
    host_of_case.os_word = c.os;
    Host host = host_of_case.host();
    auto result = run_command(host, Line{"setup"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.sentence) << c.os;
    EXPECT_EQ(host_of_case.output(), "") << c.os;
    EXPECT_TRUE(fake.calls("winget").empty()) << c.os;
    // Docker is asked once: installed but down, it does not count as a working runtime.
    EXPECT_EQ(call_lines(fake.calls("docker")), (std::vector<std::string>{ps})) << c.os;
  }
  // Nothing was written into the data folder.
  EXPECT_TRUE(fs::is_empty(data.path()));
}

// A Docker that refuses this user runs: the user needs its group, not Podman installed.
TEST_F(RuntimeCommandTest, DockerThatRefusesThisUserIsToldWithTheGroupInDoctorAndSetup) {
  // Docker refusing this user is recognised in both commands under every operating-system word,
  // and the advice is to join its group, not to install Podman.
  const std::string refused = "Got permission denied while trying to connect to the Docker daemon socket at "
                              "unix:///var/run/docker.sock: connect: permission denied";
  fake.answer("docker", {"ps"}, FakeAnswer::fails(1, refused));
  fake.install("winget");
  const std::string mend = "Add the user to the group docker (sudo usermod -aG docker $USER), then log out and in again.";
  for (const std::string os : {"linux", "macos", "windows"}) {
    TestHost host_of_case(data.path(), builtins_and(0));
    host_of_case.os_word = os;
    Host host = host_of_case.host();
    // setup ends with the command to run again, while doctor quotes what Docker said and ends with
    // trying again after the new login.
    EXPECT_EQ(run_command(host, Line{"setup"}).error(),
              "Docker is installed, but this user may not use it. " + mend + " Then run: kuvo setup")
        << os;
    EXPECT_EQ(run_command(host, Line{"doctor"}).error(),
              "No usable container runtime was found.\n  Podman is not installed.\n"
              "  Docker is installed, but this user may not use it. " + mend + "\n    It said: " + refused +
                  "\nTry again after the new login.")
        << os;
  }
  EXPECT_TRUE(fake.calls("winget").empty());
}

// Four Windows outcomes: winget absent, winget failing or killed with the hint chosen by whether
// wsl succeeds, and winget succeeding while Podman is still not found. In all four the installing
// line is printed first.
TEST_F(RuntimeCommandTest, SetupOnWindowsInstallsPodmanWithWinget) {
  test_host.os_word = "windows";
  struct Case {
    std::string name;
    bool winget_installed;
    FakeAnswer winget;
    FakeAnswer wsl;
    std::string error;
  };
  // The sentence shared by the failing installer cases, quoting the installer's whole call line.
  const std::string failed =
      "Podman could not be installed: \"winget " + winget_line + "\" failed; see the output above.";
  const std::vector<Case> cases = {
      {"winget missing", false, {}, {},
       "\"winget\" is not on this computer. Install Podman from https://podman.io and run: kuvo setup"},
      {"winget fails, WSL not ready", true, FakeAnswer::fails(1, "no"), FakeAnswer::fails(1, "no WSL"),
       failed + wsl_not_ready},
      {"winget killed, WSL ready", true, FakeAnswer::killed_by(15), FakeAnswer::exits(0),
       failed +
           "\n  If the output above mentions virtualization, turn it on in the computer's firmware settings (BIOS "
           "or UEFI). Then restart the computer and run \"kuvo setup\" again. Help: https://kuvo.veltmar.ai/help"},
      {"winget succeeds, Podman still missing", true, FakeAnswer::exits(0), FakeAnswer::exits(0),
       "Podman was installed but is not found yet. Open a new terminal and run: kuvo setup"},
  };
  for (const Case& c : cases) {
    fake.clear_calls();
    TestHost host_of_case(data.path(), builtins_and(0));
    host_of_case.os_word = "windows";
    if (c.winget_installed) {
      fake.install("winget");
      fake.answer("winget", {}, c.winget);
      fake.install("wsl");
      fake.answer("wsl", {}, c.wsl);
    } else {
      // Removed so that no install from an earlier round is still found.
      fake.uninstall("winget");
      fake.uninstall("wsl");
    }
    Host host = host_of_case.host();
    auto result = run_command(host, Line{"setup"});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(host_of_case.output(), installing + "\n") << c.name;
    if (c.winget_installed) {
      // The installer is called exactly once, with exactly winget_line.
      EXPECT_EQ(call_lines(fake.calls("winget")), (std::vector<std::string>{winget_line})) << c.name;
    }
  }
}

// Podman starts missing, and the installer is a script that logs its arguments and moves a
// prepared podman program into place. After that, setup finds an existing machine and only starts
// it.
TEST_F(RuntimeCommandTest, SetupOnWindowsGoesOnToTheMachineOnceWingetHasInstalledPodman) {
  test_host.os_word = "windows";
  // Podman's script is made ready beside the fake folder; the installer moves it in.
  podman_down();
  // Podman's listing fails twice and then succeeds, so it counts as down until after the machine
  // start.
  fake.answer_in_turn("podman", {"ps"},
                      {FakeAnswer::fails(125, "Error: unable to connect to Podman socket"),
                       FakeAnswer::fails(125, "Error: unable to connect to Podman socket"),
                       FakeAnswer::prints("")});
  // The listing names an existing machine, so setup skips creating one and goes straight to
  // starting it.
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints("podman-machine-default\n"));
  fs::path stash = fake.folder() / "podman.stash";
  // Copied aside and removed, so podman is absent until the installer's move puts it back.
  fs::copy_file(fake.bin_folder() / "podman", stash);
  fs::remove(fake.bin_folder() / "podman");
  fs::path winget_calls = fake.folder() / "winget.calls";
  // The script appends its arguments to winget.calls and moves the stashed podman into the folder
  // on PATH.
  test::write_script(fake.bin_folder() / "winget",
                     "#!/bin/sh\necho \"$*\" >> '" + winget_calls.string() + "'\n/bin/mv '" + stash.string() +
                         "' '" + (fake.bin_folder() / "podman").string() + "'\n");

  auto result = run(Line{"setup"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(test::read_file(winget_calls), winget_line + "\n");
  EXPECT_EQ(test_host.output(), installing + "\nStarting Podman ...\nPodman is ready. Start an app with: kuvo start n8n\n");
  // After the install Podman is listed twice, its machines are listed, the machine is started, and
  // one more listing succeeds.
  EXPECT_EQ(call_lines(fake.calls("podman")),
            (std::vector<std::string>{ps, ps, "machine list --format {{.Name}}", "machine start", ps}));
}

// No machine is listed, so setup creates one before starting it. The listing fails three times and
// succeeds on the fourth call, made after the start.
TEST_F(RuntimeCommandTest, SetupOnMacosMakesAndStartsTheMachine) {
  test_host.os_word = "macos";
  podman_down();
  fake.answer_in_turn("podman", {"ps"},
                      {FakeAnswer::fails(125, "Error: unable to connect"), FakeAnswer::fails(125, "Error: unable"),
                       FakeAnswer::fails(125, "Error: unable"), FakeAnswer::prints("")});
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints(""));
  // An app folder with settings would forbid a new machine at start; setup always allows it.
  test::write_file(data.path() / "apps" / "n8n" / ".env", "VORLET_PORT=5678\n");

  auto result = run(Line{"setup"});
  ASSERT_TRUE(result.has_value()) << result.error();
  // The first-use line comes before the start line because a machine had to be made first.
  EXPECT_EQ(test_host.output(),
            "Setting up Podman for its first use. This downloads its system once ...\n"
            "Starting Podman ...\n"
            "Podman is ready. Start an app with: kuvo start n8n\n");
  EXPECT_EQ(call_lines(fake.calls("podman")), (std::vector<std::string>{ps, ps, ps, "machine list --format {{.Name}}",
                                                                        "machine init", "machine start", ps}));
}

// Starting an existing machine fails on both words. Only "windows" adds the WSL hint, since wsl
// fails there, and macOS gets none with the same wsl answer.
TEST_F(RuntimeCommandTest, SetupReturnsAFailedMachineStartWithTheWslHint) {
  struct Case {
    std::string os;
    std::string hint;
  };
  podman_down();
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints("podman-machine-default\n"));
  fake.answer("podman", {"machine", "start"}, FakeAnswer::fails(125, "cannot start"));
  fake.install("wsl");
  fake.answer("wsl", {}, FakeAnswer::fails(1, "not installed"));
  for (const Case& c : {Case{"macos", ""}, Case{"windows", wsl_not_ready}}) {
    TestHost host_of_case(data.path(), builtins_and(0));
    host_of_case.os_word = c.os;
    Host host = host_of_case.host();
    auto result = run_command(host, Line{"setup"});
    ASSERT_FALSE(result.has_value()) << c.os;
    EXPECT_EQ(result.error(),
              "Podman could not be started: \"podman machine start\" failed; see the output above." + c.hint)
        << c.os;
    // Only the start line is printed, since the machine already existed and none was created.
    EXPECT_EQ(host_of_case.output(), "Starting Podman ...\n") << c.os;
  }
}

// On the Linux branch, setup with Podman down prints nothing, never asks for a machine, and
// returns the same no-runtime report as doctor.
TEST_F(RuntimeCommandTest, SetupOnLinuxNeverTouchesAMachine) {
  podman_down();
  auto result = run(Line{"setup"});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("No usable container runtime was found.\n  Podman is installed but not running."))
      << result.error();
  EXPECT_TRUE(result.error().ends_with("\nStart it and try again."));
  EXPECT_EQ(test_host.output(), "");
  // Three listings and no machine command at all.
  EXPECT_EQ(call_lines(fake.calls("podman")), (std::vector<std::string>{ps, ps, ps}));
}

}  // namespace
}  // namespace kuvo
