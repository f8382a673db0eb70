// The start, open, stop and resume commands through the command engine, against a fake
// runtime on PATH.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "apps/app_lock.hpp"
#include "engine_host.hpp"
#include "fake_runtime.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/runtime.hpp"
#include "maintenance_fixture.hpp"
#include "test_support.hpp"

namespace kuvo {
namespace {

namespace fs = std::filesystem;
using test::FakeAnswer;
using test::FakeContainer;
using test::FakeRuntime;
using test::listing_call;
using test::ListingStyle;

class AppCommandsTest : public ::testing::Test {
 protected:
  // The fixture offers two recipes: aa on port 41101 with probe path "/health" and open path "/o",
  // and bb on port 41102 with a helper "db" and open path "/". Both Podman and Docker are
  // installed on the fake PATH before it is activated, so every test starts from this runtime
  // setup.
  AppCommandsTest()
      : test_host_(dir_.path() / "data",
                   {test::sample_recipe("aa", 41101, {}, "/health", "/o"),
                    test::sample_recipe("bb", 41102, {"db"}, "/health", "/")}),
        host_(test_host_.host()) {
    fake_.install("podman");
    fake_.install("docker");
    // Podman's info call fails while its listing call answers. The tests therefore see Podman
    // chosen and its container calls recorded.
    fake_.answer("podman", {"info"}, FakeAnswer::fails(125, "no socket"));
    fake_.answer("podman", {"image", "exists"}, FakeAnswer::prints(""));
    // Docker fails on every call it gets, so a test that finds any docker call knows the code fell
    // back to Docker.
    fake_.answer("docker", {}, FakeAnswer::fails(1, "Cannot connect to the Docker daemon"));
    // No containers at first. A test that needs some sets them with listing() before it runs a
    // command.
    listing({});
    // Activation comes last, after all the answers are in place, so no command sees a half-set
    // fake.
    fake_.activate();
  }

  // The containers the fake Podman has, and keeps as the commands change them.
  void listing(const std::vector<FakeContainer>& containers) { fake_.keep_containers("podman", containers); }
  // Only the listing fails here, so a command that needs the runtime's answer gets the "cannot
  // connect" error from ps.
  void no_runtime() { fake_.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: cannot connect to Podman")); }
  CommandResult run(std::vector<std::string> words) { return run_command(host_, words); }
  // This is the same data folder that test_host_ was built on, so the markers written here are the
  // ones the commands read and delete.
  fs::path marker(std::string_view id) const { return build_running_marker_path(dir_.path() / "data", id); }
  void mark(std::string_view id) { test::write_file(marker(id), ""); }
  // Each call is rendered as one line of its arguments, as compared with listing_call and strings
  // like "stop vorlet-bb".
  std::vector<std::string> calls() const { return test::call_lines(fake_.calls("podman")); }

  // Members are built in the order they are declared. dir_ must come before test_host_, whose
  // constructor uses dir_.path(), and test_host_ before host_, which is taken from it.
  test::TempDir dir_;
  FakeRuntime fake_;
  test::TestHost test_host_;
  Host host_;
};

// Bad arguments are refused before any runtime is asked. App names are case-sensitive, and "--ALL"
// is an unknown app rather than the --all option.
TEST_F(AppCommandsTest, ArgumentsOfTheAppCommands) {
  EXPECT_EQ(run({"start"}).error(), "Usage: kuvo start <app>");
  EXPECT_EQ(run({"install"}).error(), "Usage: kuvo install <app>");
  EXPECT_EQ(run({"open"}).error(), "Usage: kuvo open <app>");
  EXPECT_EQ(run({"stop"}).error(), "Usage: kuvo stop <app>");
  EXPECT_EQ(run({"start", "AA"}).error(), "Unknown app \"AA\". Choose: aa, bb.");
  EXPECT_EQ(run({"stop", "--ALL"}).error(), "Unknown app \"--ALL\". Choose: aa, bb.");
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(AppCommandsTest, NoRuntimeIsThePreparedSentence) {
  no_runtime();
  // This is the exact error find_runtime gives, and each command must return it unchanged.
  const std::string sentence = find_runtime(host_.runner).error();
  EXPECT_TRUE(sentence.starts_with("No usable container runtime was found.\n  Podman is installed but not running."));
  mark("aa");
  for (const std::string word : {"start", "open", "stop"}) {
    EXPECT_EQ(run({word, "aa"}).error(), sentence) << word;
  }
  // Stopping one app forgets its marker only once a runtime has answered.
  EXPECT_TRUE(fs::exists(marker("aa")));
  EXPECT_EQ(run({"resume"}).error(), sentence);
}

TEST_F(AppCommandsTest, StartOfARunningAppChangesNothingAndProbesOnce) {
  test_host_.probe_answers[41101] = 200;
  ASSERT_TRUE(run({"start", "aa"}));
  std::string fingerprint;
  // The first start runs aa, and the run call carries the label "vorlet.recipe=<fingerprint>".
  // Removing its 14-character prefix leaves the fingerprint itself.
  for (const auto& call : fake_.calls("podman")) {
    for (const auto& arg : call.args) {
      if (arg.starts_with("vorlet.recipe=")) fingerprint = arg.substr(14);
    }
  }
  ASSERT_EQ(fingerprint.size(), 16u);
  // The running container now carries the same fingerprint the start computed, so a second start
  // finds it up to date.
  listing({{"vorlet-aa", "running", {{"vorlet.app", "aa"}, {"vorlet.recipe", fingerprint}}}});
  fake_.clear_calls();
  test_host_.probes.clear();
  // The output is snapshotted so that only what the second start prints gets compared.
  const std::string before = test_host_.output();

  ASSERT_TRUE(run({"start", "aa"}));
  // The runtime's choice, read after the start's token, is the only listing.
  EXPECT_EQ(calls(), std::vector<std::string>{listing_call});
  EXPECT_EQ(fake_.calls("docker").size(), 0u);
  // One probe is made: the first answer, 200, already counts as ready.
  EXPECT_EQ(test_host_.probes.size(), 1u);
  EXPECT_EQ(test_host_.output().substr(before.size()),
            "Waiting for aa to answer on port 41101 ...\naa is ready: http://127.0.0.1:41101/o\n");
}

TEST_F(AppCommandsTest, StopOneApp) {
  // Never installed: an error, and the marker is gone all the same.
  mark("aa");
  // The constructor's empty listing means aa has no containers. The stop fails, yet its marker is
  // still removed.
  EXPECT_EQ(run({"stop", "aa"}).error(), "aa is not installed.");
  EXPECT_FALSE(fs::exists(marker("aa")));

  // Every container exited: nothing to stop.
  mark("bb");
  listing({{"vorlet-bb", "exited", {}}, {"vorlet-bb-db", "exited", {}}});
  fake_.clear_calls();
  ASSERT_TRUE(run({"stop", "bb"}));
  EXPECT_EQ(test_host_.output(), "bb is already stopped.\n");
  EXPECT_EQ(calls(), std::vector<std::string>{listing_call});
  EXPECT_FALSE(fs::exists(marker("bb")));

  // Only the containers that run are stopped, in order.
  listing({{"vorlet-bb", "running", {}}, {"vorlet-bb-db", "running", {}}});
  fake_.clear_calls();
  ASSERT_TRUE(run({"stop", "bb"}));
  EXPECT_EQ(calls(), (std::vector<std::string>{listing_call, "stop vorlet-bb", "stop vorlet-bb-db"}));
  EXPECT_TRUE(test_host_.output().ends_with("bb is stopped.\n"));

  // A "created" container is not running, so only vorlet-bb-db is stopped.
  listing({{"vorlet-bb", "created", {}}, {"vorlet-bb-db", "running", {}}});
  fake_.clear_calls();
  ASSERT_TRUE(run({"stop", "bb"}));
  EXPECT_EQ(calls(), (std::vector<std::string>{listing_call, "stop vorlet-bb-db"}));
}

// A stop on a computer where no app was ever started writes nothing into the data folder.
TEST_F(AppCommandsTest, AStopOfAnAppWithoutAFolderMakesNone) {
  listing({{"vorlet-bb", "running", {}}, {"vorlet-bb-db", "exited", {}}});
  ASSERT_TRUE(run({"stop", "bb"}));
  EXPECT_TRUE(test_host_.output().ends_with("bb is stopped.\n"));
  // No marker was written and the stop makes no folder, so data/ never appears.
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(AppCommandsTest, AStopThatFailsEndsThere) {
  mark("bb");
  listing({{"vorlet-bb", "running", {}}, {"vorlet-bb-db", "running", {}}});
  fake_.answer("podman", {"stop", "vorlet-bb"}, FakeAnswer::fails(125, "Error: nope"));
  // The stop of vorlet-bb fails, so the stop of vorlet-bb-db is never called. The marker is gone
  // anyway, and nothing is printed.
  EXPECT_EQ(run({"stop", "bb"}).error(), "\"podman stop vorlet-bb\" failed.\n    It said: Error: nope");
  EXPECT_EQ(calls().back(), "stop vorlet-bb");
  EXPECT_FALSE(fs::exists(marker("bb")));
  EXPECT_EQ(test_host_.output(), "");
}

// A start under way (its token held, as by a start that waits for its image) is ended by
// a stop or a removal, whatever the runtime lists, and each says what it ended.
TEST_F(AppCommandsTest, AStopOrARemovalEndsAStartUnderWay) {
  struct Case {
    std::vector<std::string> words;
    std::vector<FakeContainer> containers;
    std::string said;
    // The sentence depends on the kind and on the listing: a start token with no containers reads
    // "installed", and with an exited container it reads "started".
    TokenKind kind = TokenKind::start;
  };
  const std::vector<Case> cases = {
      {{"stop", "aa"}, {}, "aa was being installed; that is ended.\n"},
      {{"remove", "aa"}, {}, "aa was being installed; that is ended.\n"},
      {{"stop", "aa"}, {{"vorlet-aa", "exited", {}}}, "aa was being started; that is ended.\n"},
      {{"stop", "aa"}, {}, "aa was being restored; that is ended.\n", TokenKind::restore},
      {{"remove", "aa"}, {}, "aa was being restored; that is ended.\n", TokenKind::restore},
  };
  for (const Case& c : cases) {
    listing(c.containers);
    mark("aa");
    std::optional<AppToken> start;
    {
      // The lock lives only inside this block. It is released before the command runs and takes
      // it, while the token outlives it in the optional.
      const auto lock = AppLock::take(host_.data_folder, "aa", true);
      ASSERT_TRUE(lock);
      auto made = AppToken::make(*lock, c.kind);
      ASSERT_TRUE(made);
      start.emplace(std::move(*made));
    }
    const std::size_t before = test_host_.output().size();
    const auto ended = run(c.words);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(test_host_.output().substr(before), c.said);
    // still_there being false shows that the stop or removal deleted the start's token.
    EXPECT_FALSE(start->still_there()) << c.words[0];
    EXPECT_FALSE(fs::exists(marker("aa"))) << c.words[0];
  }
}

// A stop or a removal given while a start still asks the runtime which containers there
// are ends the start: its token was made before the runtime was asked anything.
TEST_F(AppCommandsTest, AStopOrARemovalWhileTheStartAsksTheRuntimeEndsIt) {
  test_host_.probe_answers[41101] = 200;
  for (const auto& [starting, word] : std::vector<std::pair<std::string, std::string>>{
           {"start", "stop"}, {"start", "remove"}, {"open", "stop"}, {"open", "remove"}}) {
    listing({});
    FakeAnswer slow_listing = FakeAnswer::prints("");
    // The 400 ms delay keeps the start waiting inside its listing call while the second command
    // acts.
    slow_listing.sleep_ms = 400;
    fake_.answer("podman", {"ps"}, slow_listing);
    fake_.clear_calls();
    CommandResult started;
    // The init-capture copies the word into the thread's lambda. started is written only by the
    // thread and read only after join().
    std::thread start([&, starting = starting] { started = run({starting, "aa"}); });
    // This waits for the first podman call, the start's listing, so the stop or removal comes
    // after the token was made.
    ASSERT_TRUE(fake_.wait_for_calls(1, std::chrono::seconds(10)));
    // A second host on the same data folder stands for another terminal, with its own output.
    test::TestHost terminal(dir_.path() / "data", test_host_.recipes());
    Host other = terminal.host();
    const CommandResult ended = run_command(other, std::vector<std::string>{word, "aa"});
    start.join();
    ASSERT_TRUE(ended) << word << ": " << ended.error();
    EXPECT_EQ(terminal.output(), "aa was being installed; that is ended.\n");
    ASSERT_FALSE(started) << word;
    EXPECT_EQ(started.error(), "aa was stopped or removed while it was starting, so the start ends here. "
                               "To start it again: kuvo start aa");
    // Only listings were made: the ended start never went on to create or run a container.
    for (const std::string& call : calls()) EXPECT_EQ(call, listing_call) << word;
    EXPECT_FALSE(fs::exists(marker("aa"))) << word;
  }
}

// With no runtime, stopping every app still succeeds and clears every marker. Stopping one app in
// the same state leaves its marker in place.
TEST_F(AppCommandsTest, StopEveryApp) {
  mark("aa");
  mark("bb");
  no_runtime();
  ASSERT_TRUE(run({"stop", "--all"}));
  EXPECT_EQ(test_host_.output(), "No container runtime answers, so no app is running.\n");
  EXPECT_FALSE(fs::exists(marker("aa")));
  EXPECT_FALSE(fs::exists(marker("bb")));

  listing({{"vorlet-aa", "exited", {}}, {"vorlet-bb", "running", {}}, {"vorlet-bb-db", "running", {}}});
  fake_.clear_calls();
  // The word after --all is ignored. Only bb has running containers, and they are stopped in
  // order.
  ASSERT_TRUE(run({"stop", "--all", "ignored"}));
  EXPECT_TRUE(test_host_.output().ends_with("\nStopped: bb. Their data stays.\n"));
  EXPECT_EQ(calls(), (std::vector<std::string>{listing_call, "stop vorlet-bb", "stop vorlet-bb-db"}));

  // Every container has exited, so there is nothing to stop.
  listing({{"vorlet-aa", "exited", {}}});
  ASSERT_TRUE(run({"stop", "--all"}));
  EXPECT_TRUE(test_host_.output().ends_with("\nNo app was running.\n"));
}

TEST_F(AppCommandsTest, ResumeWithoutMarkersAsksNoRuntime) {
  ASSERT_TRUE(run({"resume"}));
  EXPECT_EQ(test_host_.output(), "No app was left running, so there is nothing to bring back.\n");
  EXPECT_TRUE(fake_.calls().empty());
}

// Every podman run fails. Both markers are present, so both apps are tried and both are named in
// the error.
TEST_F(AppCommandsTest, ResumeStartsWhatIsNotReadyAndNamesWhatFailed) {
  mark("aa");
  mark("bb");
  fake_.answer("podman", {"run"}, FakeAnswer::fails(125, "Error: no"));
  const auto resumed = run({"resume"});
  // Each with why, the first on the first line.
  EXPECT_EQ(resumed.error(),
            "Not brought back: aa, bb. aa could not be started: \"podman run\" failed (exit code 125); see the "
            "output above.\n"
            "bb's helper \"db\" could not be started: \"podman run\" failed (exit code 125); see the output above.");
  // Only bb's helper is tried: its failure ends bb's start before the app container itself.
  EXPECT_EQ(test_host_.output(),
            "Installing aa with Podman ...\n"
            "Installing bb's helper \"db\" with Podman ...\n");
  // Both stay wanted, for the next resume.
  EXPECT_TRUE(fs::exists(marker("aa")));
  EXPECT_TRUE(fs::exists(marker("bb")));
}

// aa has no marker, so its exited container is not resumed. bb is running and its probe answers
// 200, so nothing is done with it.
TEST_F(AppCommandsTest, ResumeLeavesReadyAppsAlone) {
  mark("bb");
  listing({{"vorlet-aa", "exited", {}}, {"vorlet-bb", "running", {}}, {"vorlet-bb-db", "running", {}}});
  test_host_.probe_answers[41102] = 200;
  ASSERT_TRUE(run({"resume"}));
  EXPECT_EQ(test_host_.output(), "");
  EXPECT_EQ(calls(), std::vector<std::string>{listing_call});
}

TEST_F(AppCommandsTest, OpenAReadyApp) {
  // The settings file sets the port to 41111, replacing the recipe's 41101, and that is the port
  // probed and opened.
  test::write_file(build_settings_path(dir_.path() / "data", "aa"), "VORLET_PORT=41111\n");
  listing({{"vorlet-aa", "running", {}}});
  test_host_.probe_answers[41111] = 200;
  ASSERT_TRUE(run({"open", "aa"}));
  EXPECT_EQ(test_host_.output(), "Opened http://127.0.0.1:41111/o\n");
  EXPECT_EQ(test_host_.opened, std::vector<std::string>{"http://127.0.0.1:41111/o"});
  EXPECT_EQ(calls(), std::vector<std::string>{listing_call});
}

TEST_F(AppCommandsTest, OpenStartsAnAppFirst) {
  listing({{"vorlet-aa", "exited", {}}});
  test_host_.probe_answers[41101] = 200;
  ASSERT_TRUE(run({"open", "aa"}));
  // The exited container carries no recipe label, so the app is brought up to date before the wait
  // for its port.
  EXPECT_EQ(test_host_.output(),
            "Updating aa to the current recipe and settings. Its data is kept.\n"
            "Waiting for aa to answer on port 41101 ...\n"
            "aa is ready: http://127.0.0.1:41101/o\n"
            "Opened http://127.0.0.1:41101/o\n");
}

TEST_F(AppCommandsTest, OpenSaysWhenTheBrowserCannotStart) {
  listing({{"vorlet-aa", "running", {}}});
  test_host_.probe_answers[41101] = 200;
  // Once a failure is set, the host's open fails. The error names the URL, and no "Opened" line is
  // printed.
  test_host_.open_failure = "No such file or directory (os error 2)";
  EXPECT_EQ(run({"open", "aa"}).error(),
            "http://127.0.0.1:41101/o could not be opened in the browser: No such file or directory (os error 2)");
  EXPECT_EQ(test_host_.output(), "");
}

}  // namespace
}  // namespace kuvo
