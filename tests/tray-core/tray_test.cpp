// The event loop: start-up, every event kind, the refresh rule and the timer rule, driven
// through a recording shell with a clock the test moves.
#include "kuvo/tray/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kuvo/runtime.hpp"
#include "kuvo/tray/logo.hpp"
#include "kuvo/tray/page_json.hpp"
#include "recipe_texts.hpp"
#include "tray_fixture.hpp"

namespace kuvo::tray::test {
namespace {

using kuvo::AppState;
using kuvo::test::write_file;

TEST(WantsWindowAtStart, OnlyTheExactWord) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(wants_window_at_start(Args{"/opt/kuvo/kuvo-tray", "--window"}));
  EXPECT_TRUE(wants_window_at_start(Args{"--window"}));
  EXPECT_TRUE(wants_window_at_start(Args{"kuvo-tray", "x", "--window", "y"}));
  EXPECT_FALSE(wants_window_at_start(Args{"kuvo-tray"}));
  EXPECT_FALSE(wants_window_at_start(Args{"kuvo-tray", "--Window"}));
  EXPECT_FALSE(wants_window_at_start(Args{"kuvo-tray", "--window=1", "window", "\xff--window"}));
  EXPECT_EQ(started_file_at_start(Args{"kuvo-tray", "--window", "--started-file=/d/update/started-a"}),
            std::filesystem::path("/d/update/started-a"));
  EXPECT_FALSE(started_file_at_start(Args{"kuvo-tray", "--started-file=", "--started-file", "started-file=/x"}));
}

using TrayStart = TrayFixture;

TEST_F(TrayStart, BuildsMenuIconStateAndStartsTheThreeJobs) {
  start();
  EXPECT_EQ(shell.menus_set, 1);
  EXPECT_EQ(shell.menu.items.at(state().note_item).text, "Starting what was running before ...");
  EXPECT_EQ(state().note, "Starting what was running before ...");
  ASSERT_TRUE(shell.icon);
  EXPECT_EQ(shell.icon->tooltip, "Veltmar AI Kuvo 0.2.0-alpha.15");
  EXPECT_EQ(shell.icon->size, 32u);
  EXPECT_EQ(shell.icon->pixels, draw_logo(32));
  // The four built-in apps, not known yet.
  ASSERT_EQ(state().apps.size(), 4u);
  EXPECT_EQ(shell.item("open:n8n").text, "Start and open");
  EXPECT_FALSE(shell.item("open:n8n").enabled);
  EXPECT_EQ(state().runtime_name, "Podman");
  EXPECT_FALSE(state().runtime_ok);
  EXPECT_TRUE(state().resume_running);
  EXPECT_EQ(state().last_read, shell.clock);
  const auto started = take_jobs();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(std::get<StateReadJob>(started[0]).recipes, state().recipes);
  EXPECT_EQ(std::get<ResumeJob>(started[1]).recipes, state().recipes);
  EXPECT_TRUE(std::holds_alternative<UpdateWatchJob>(started[2]));
  // Without "--window" no window and no timer.
  EXPECT_EQ(shell.windows_opened, 0);
  EXPECT_FALSE(shell.timer);
  EXPECT_TRUE(shell.scripts.empty());
}

TEST_F(TrayStart, WithWindowTheWindowOpensRightAfter) {
  start(true);
  EXPECT_EQ(shell.windows_opened, 1);
  ASSERT_TRUE(shell.window);
  EXPECT_EQ(shell.window->title, "Veltmar AI Kuvo 0.2.0-alpha.15");
  EXPECT_EQ(shell.window->width, 1120u);
  EXPECT_EQ(shell.window->height, 760u);
  EXPECT_EQ(shell.window->min_width, 560u);
  EXPECT_EQ(shell.window->min_height, 480u);
  EXPECT_EQ(shell.window->icon_size, 64u);
  EXPECT_EQ(shell.window->icon_pixels, draw_logo(64));
  // The page is rendered once the window is open.
  EXPECT_EQ(shell.calls_of("render").size(), 1u);
}

TEST_F(TrayStart, StartedAfterAnUpdateItSaysSoOnceItsLoopRuns) {
  const auto file = started_file();
  loop().started_file = file->path();
  ASSERT_TRUE(start_tray(loop()).has_value());
  // The icon is shown; the word goes once the loop has handled its first event.
  EXPECT_TRUE(shell.icon);
  EXPECT_FALSE(file->said());
  pump();
  EXPECT_TRUE(file->said());
  EXPECT_FALSE(loop().started_file);
  // This program's folder is cleared of what installs left there by the update watch.
  const auto watches = jobs_of<UpdateWatchJob>();
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0].program_path, shell.program);
}

TEST_F(TrayStart, ATrayWhoseIconFailsSaysNothing) {
  const auto file = started_file();
  loop().started_file = file->path();
  shell.icon_failure = "no tray";
  ASSERT_FALSE(start_tray(loop()));
  pump();
  EXPECT_FALSE(file->said());
}

TEST_F(TrayStart, MenuFailureEndsWithStatusOne) {
  shell.menu_failure = "no status bar";
  auto started = start_tray(loop());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "The tray menu could not be created: no status bar");
  EXPECT_EQ(shell.ended, 1);
  EXPECT_FALSE(loop().tray);
  EXPECT_TRUE(jobs.empty());
  // Events after a failed start-up are dropped.
  handle(MenuChosen{"refresh"});
  EXPECT_TRUE(jobs.empty());
}

TEST_F(TrayStart, IconFailureEndsWithStatusOne) {
  shell.icon_failure = "no tray";
  ASSERT_FALSE(start_tray(loop()));
  EXPECT_EQ(shell.ended, 1);
  EXPECT_TRUE(jobs.empty());
}

TEST_F(TrayFixture, EventsBeforeStartUpAreDropped) {
  handle(OpenWindow{});
  handle(read_with({}));
  EXPECT_EQ(shell.windows_opened, 0);
  EXPECT_FALSE(loop().tray);
}

class TrayEvents : public TrayFixture {
 protected:
  void SetUp() override {
    start();
    take_jobs();
  }
};

TEST_F(TrayEvents, RefreshRuleWaitsThreeWholeSecondsAndForBusyApps) {
  handle(read_with({}));
  shell.clock += 2999ms;
  handle(RefreshIfStale{});
  EXPECT_TRUE(take_jobs().empty());
  shell.clock += 1ms;
  handle(RefreshIfStale{});
  ASSERT_EQ(take_jobs().size(), 1u);
  EXPECT_EQ(state().last_read, shell.clock);
  // A click right after that read starts none.
  handle(RefreshIfStale{});
  EXPECT_TRUE(take_jobs().empty());
  // While an app is busy no read starts, however old the last one.
  handle(read_with({{"n8n", AppState::ready()}}));
  message("stop:n8n");
  take_jobs();
  shell.clock += 60s;
  handle(RefreshIfStale{});
  EXPECT_TRUE(take_jobs().empty());
}

TEST_F(TrayEvents, OneReadAtATimeAndAsksMeanwhileMakeOneMoreWithTheLatestList) {
  // The start-up read is under way: every kind of ask waits for it, and moves last_read.
  shell.clock += 5s;
  for (int i = 0; i < 50; ++i) message("refresh");
  handle(RefreshIfStale{});
  handle(ResumeDone{{}});
  handle(AppActionDone{"gone", "Gone", {}});
  EXPECT_TRUE(take_jobs().empty());
  EXPECT_EQ(state().last_read, shell.clock);
  // A recipe added meanwhile: the waiting read takes the list of the last ask.
  write_file(home / "recipes" / "whoami.yaml", kuvo::test::RecipeText{.id = "whoami", .port = 34101}.text());
  message("refresh");
  const SharedRecipes latest = state().recipes;
  shell.clock += 1s;
  handle(read_with({}));
  auto reads = jobs_of<StateReadJob>();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].recipes, latest);
  EXPECT_EQ(state().last_read, shell.clock);
  take_jobs();
  // A failed read ends a read as well; with nothing asked meanwhile none follows.
  handle(StateRead{std::unexpected(std::string("Podman does not answer."))});
  EXPECT_TRUE(take_jobs().empty());
  message("refresh");
  EXPECT_EQ(jobs_of<StateReadJob>().size(), 1u);
  take_jobs();
  message("refresh");
  handle(StateRead{std::unexpected(std::string("Podman does not answer."))});
  EXPECT_EQ(jobs_of<StateReadJob>().size(), 1u);
}

TEST_F(TrayEvents, SuccessfulReadSetsStatesAddressesMenuNoteAndTooltip) {
  handle(read_with({{"n8n", AppState::ready()},
                    {"gitea", AppState::other("exited")},
                    {"ollama", AppState::ready()},
                    {"open-webui", std::nullopt}}));
  EXPECT_EQ(view("n8n").status, AppState::ready());
  EXPECT_EQ(view("n8n").address, "http://127.0.0.1:1/n8n");
  EXPECT_EQ(shell.menu.items.at(view("n8n").address_item).text, "http://127.0.0.1:1/n8n");
  EXPECT_FALSE(shell.menu.items.at(view("n8n").address_item).enabled);
  EXPECT_EQ(shell.menu.items.at(view("n8n").submenu).text, "n8n  -  running");
  EXPECT_EQ(shell.item("open:n8n").text, "Open");
  EXPECT_TRUE(shell.item("stop:n8n").enabled);
  EXPECT_EQ(shell.menu.items.at(view("gitea").submenu).text, "Gitea  -  stopped");
  EXPECT_FALSE(shell.item("stop:gitea").enabled);
  EXPECT_EQ(shell.menu.items.at(view("open-webui").submenu).text, "Open WebUI");
  // The resume still runs, yet a successful read shows the runtime.
  EXPECT_EQ(state().note, "Podman is running");
  EXPECT_EQ(shell.menu.items.at(state().note_item).text, "Podman is running");
  EXPECT_EQ(state().runtime_ok, true);
  EXPECT_EQ(shell.tooltip, "Veltmar AI Kuvo 0.2.0-alpha.15: n8n, Ollama running");

  handle(read_with({}, "Docker"));
  EXPECT_EQ(state().note, "Docker is running");
  EXPECT_EQ(shell.tooltip, "Veltmar AI Kuvo 0.2.0-alpha.15");
}

TEST_F(TrayEvents, FailedReadWhileTheResumeRunsKeepsTheNote) {
  handle(read_with({{"n8n", AppState::ready()}}));
  handle(StateRead{std::unexpected(std::string("No usable container runtime was found."))});
  // Every status is forgotten, but the note and runtime_ok stay while the resume runs.
  for (const AppView& app : state().apps) EXPECT_FALSE(app.status);
  EXPECT_EQ(shell.menu.items.at(view("n8n").submenu).text, "n8n");
  EXPECT_EQ(state().note, "Podman is running");
  EXPECT_EQ(state().runtime_ok, true);
  EXPECT_EQ(shell.tooltip, "Veltmar AI Kuvo 0.2.0-alpha.15");

  handle(ResumeDone{{}});
  EXPECT_FALSE(state().resume_running);
  EXPECT_EQ(take_jobs().size(), 1u);  // the resume's read
  // The note carries the reason, as the list does: the line of the runtime that did not
  // answer, not the sentence's first line.
  const std::vector<kuvo::RuntimeProblem> slow = {kuvo::NoAnswer{"no answer in time"}, kuvo::NotInstalled{}};
  handle(StateRead{std::unexpected(kuvo::no_runtime_sentence(slow))});
  EXPECT_EQ(state().runtime_ok, false);
  EXPECT_EQ(state().note, "Podman is installed but did not answer (no answer in time). Start it with: podman "
                          "machine  ...");
}

TEST_F(TrayEvents, AResumeWithoutARuntimeSaysWhyInItsNote) {
  const std::vector<kuvo::RuntimeProblem> problems = {kuvo::NotRunning{"\n    It said: no socket"}, kuvo::NotInstalled{}};
  handle(ResumeDone{std::unexpected(kuvo::no_runtime_sentence(problems))});
  EXPECT_EQ(state().note, "Podman is installed but not running. Start it with: podman machine start (the first "
                          "time:  ...");
}

TEST_F(TrayEvents, AFailedResumeStaysTheNoteUntilAFailedReadIsFollowedByAGoodOne) {
  handle(ResumeDone{std::unexpected(std::string("\n  n8n could not be started: the port is taken\nmore"))});
  const std::string resume_note = "n8n could not be started: the port is taken";
  EXPECT_EQ(state().note, resume_note);
  EXPECT_EQ(state().standing_note, resume_note);
  // The resume's read follows the start-up's, which is still under way.
  EXPECT_TRUE(take_jobs().empty());
  handle(read_with({}));
  EXPECT_EQ(state().note, resume_note);
  EXPECT_EQ(take_jobs().size(), 1u);
  handle(read_with({}));
  EXPECT_EQ(state().note, resume_note);
  // A failed read shows the standing note too; the next good read clears it.
  handle(StateRead{std::unexpected(std::string("Podman does not answer."))});
  EXPECT_EQ(state().note, resume_note);
  EXPECT_EQ(state().runtime_ok, false);
  handle(read_with({}));
  EXPECT_FALSE(state().standing_note);
  EXPECT_EQ(state().note, "Podman is running");
}

TEST_F(TrayEvents, AnActionStaysBusyUntilTheReadAfterItsEnd) {
  handle(read_with({{"n8n", AppState::ready()}}));
  message("stop:n8n");
  EXPECT_EQ(view("n8n").busy, "stop");
  handle(Progress{"n8n", "  Stopping vorlet-n8n ...\r"});
  EXPECT_EQ(view("n8n").progress, "Stopping vorlet-n8n ...");
  take_jobs();
  handle(AppActionDone{"n8n", "n8n", {}});
  EXPECT_TRUE(view("n8n").finished);
  EXPECT_EQ(view("n8n").busy, "stop");
  EXPECT_EQ(state().note, "Podman is running");
  ASSERT_EQ(jobs_of<StateReadJob>().size(), 1u);
  EXPECT_EQ(state().last_read, shell.clock);
  // A read of the old state may still come in: it clears the mark all the same.
  handle(read_with({{"n8n", AppState::other("exited")}}));
  EXPECT_FALSE(view("n8n").busy);
  EXPECT_FALSE(view("n8n").finished);
  EXPECT_EQ(view("n8n").progress, "");
  EXPECT_TRUE(shell.item("open:n8n").enabled);
  // A line for an idle app is dropped.
  handle(Progress{"n8n", "late line"});
  EXPECT_EQ(view("n8n").progress, "");
}

TEST_F(TrayEvents, ActionNotesForModelBackupAndErrors) {
  handle(read_with({{"ollama", AppState::ready()}, {"n8n", AppState::ready()}}));
  message("model:ollama");
  handle(AppActionDone{"ollama", "Ollama", {}});
  EXPECT_EQ(state().note,
            "The model llama3.2:3b is ready. In Open WebUI, choose it at the top of a new chat.");
  message("backup:n8n");
  handle(AppActionDone{"n8n", "n8n", {}});
  EXPECT_EQ(state().note,
            "n8n is backed up in the folder \"Veltmar AI Kuvo backups\" in your user folder.");
  handle(read_with({{"ollama", AppState::ready()}, {"n8n", AppState::ready()}}));
  message("open:n8n");
  handle(AppActionDone{"n8n", "n8n", std::unexpected(std::string("\n" + std::string(100, 'e') + "\nmore"))});
  const std::string error_note = "n8n: " + std::string(90, 'e') + " ...";
  EXPECT_EQ(state().note, error_note);
  EXPECT_EQ(state().standing_note, error_note);
  // The standing note outlives the next good read.
  handle(read_with({}));
  EXPECT_EQ(state().note, error_note);
  // An app that has left the list changes the note alone, and a read follows (after the
  // one under way).
  take_jobs();
  handle(AppActionDone{"gone", "Gone", std::unexpected(std::string("It failed."))});
  EXPECT_EQ(state().note, "Gone: It failed.");
  EXPECT_TRUE(jobs.empty());
  handle(read_with({}));
  EXPECT_EQ(jobs_of<StateReadJob>().size(), 1u);
}

TEST_F(TrayEvents, UpdateLookedAskedAndNotAsked) {
  const UpdateEntry entry{"linux-x86_64", "0.3.0", 10, std::string(64, 'a'), "k.tar.gz"};
  handle(UpdateLooked{std::unexpected(std::string("The list could not be fetched.\nmore")), false});
  EXPECT_EQ(state().note, "Starting what was running before ...");
  handle(UpdateLooked{std::unexpected(std::string("The list could not be fetched.\nmore")), true});
  EXPECT_EQ(state().note, "The list could not be fetched.");
  handle(UpdateLooked{std::optional<UpdateEntry>(), false});
  EXPECT_EQ(state().note, "The list could not be fetched.");
  handle(UpdateLooked{std::optional<UpdateEntry>(), true});
  EXPECT_EQ(state().note, "This is the newest version (0.2.0-alpha.15).");
  // The daily watch records the offer without a note.
  handle(UpdateLooked{std::optional<UpdateEntry>(entry), false});
  EXPECT_EQ(state().note, "This is the newest version (0.2.0-alpha.15).");
  ASSERT_TRUE(state().update);
  EXPECT_EQ(state().update->entry, entry);
  EXPECT_EQ(shell.item("update").text, "Update to version 0.3.0");
  // While an install runs, a newer entry is dropped.
  message("update");
  UpdateEntry later = entry;
  later.version = "0.4.0";
  handle(UpdateLooked{std::optional<UpdateEntry>(later), true});
  EXPECT_EQ(state().note, "Version 0.4.0 is out.");
  EXPECT_EQ(state().update->entry.version, "0.3.0");
  EXPECT_TRUE(state().update->busy);
  EXPECT_EQ(shell.item("update").text, "Updating ...");
}

TEST_F(TrayEvents, UpdateInstalledErrorAndRestart) {
  const UpdateEntry entry{"linux-x86_64", "0.3.0", 10, std::string(64, 'a'), "k.tar.gz"};
  handle(UpdateLooked{std::optional<UpdateEntry>(entry), true});
  message("update");
  handle(UpdateInstalled{std::unexpected(std::string("The fetched file is not the one named.\nmore"))});
  EXPECT_FALSE(state().update->busy);
  EXPECT_EQ(state().update->problem, "The fetched file is not the one named.\nmore");
  EXPECT_EQ(shell.item("update").text, "Update to version 0.3.0");
  EXPECT_TRUE(shell.item("update").enabled);
  EXPECT_EQ(state().note, "The fetched file is not the one named.");

  // Success with the window closed: the program path with the file in which the new
  // program says that it runs, then a job that waits for its word; the loop ends with 0
  // only once it has come.
  message("update");
  const auto file = started_file();
  handle(UpdateInstalled{{}, nullptr, file});
  ASSERT_EQ(shell.started.size(), 1u);
  EXPECT_EQ(shell.started[0].first, "/opt/kuvo/kuvo-tray");
  EXPECT_EQ(shell.started[0].second, (std::vector<std::string>{"--started-file=" + file->path().string()}));
  const auto checks = jobs_of<NewVersionCheckJob>();
  ASSERT_EQ(checks.size(), 1u);
  ASSERT_TRUE(checks[0].started);
  EXPECT_EQ(checks[0].started_file, file);
  EXPECT_TRUE(checks[0].started->still_running());
  shell.started_still_runs = false;
  EXPECT_FALSE(checks[0].started->still_running());
  EXPECT_FALSE(shell.ended);
  EXPECT_EQ(shell.item("update").text, "Updating ...");
  handle(NewVersionStarted{{}});
  EXPECT_EQ(shell.ended, 0);
  // Nothing is handled after the end.
  handle(MenuChosen{"refresh"});
  EXPECT_TRUE(jobs_of<StateReadJob>().empty());
}

TEST_F(TrayEvents, RestartKeepsTheWindowOpenAndTellsWhenItCannot) {
  handle(OpenWindow{});
  const auto file = started_file();
  handle(UpdateInstalled{{}, nullptr, file});
  ASSERT_EQ(shell.started.size(), 1u);
  EXPECT_EQ(shell.started[0].second,
            (std::vector<std::string>{"--window", "--started-file=" + file->path().string()}));
  EXPECT_FALSE(shell.ended);
  shell.scripts.clear();
  handle(NewVersionStarted{{}});
  EXPECT_EQ(shell.ended, 0);
  // Neither a render nor a timer after the end.
  EXPECT_TRUE(shell.scripts.empty());
  EXPECT_FALSE(shell.timer);
}

TEST_F(TrayEvents, NewVersionThatDoesNotRunLeavesThisOneAndItsOffer) {
  const UpdateEntry entry{"linux-x86_64", "0.3.0", 10, std::string(64, 'a'), "k.tar.gz"};
  handle(UpdateLooked{std::optional<UpdateEntry>(entry), true});
  message("update");
  handle(UpdateInstalled{{}, nullptr, started_file()});
  const std::string sentence =
      "The new version did not start, so the one before was put back. Try again later, or get "
      "the newest Kuvo from https://kuvo.veltmar.ai/download";
  handle(NewVersionStarted{std::unexpected(sentence)});
  EXPECT_FALSE(shell.ended);
  ASSERT_TRUE(state().update);
  EXPECT_FALSE(state().update->busy);
  EXPECT_EQ(state().update->problem, sentence);
  EXPECT_EQ(shell.item("update").text, "Update to version 0.3.0");
  EXPECT_TRUE(shell.item("update").enabled);
  EXPECT_EQ(state().note, shorten_text(sentence));
}

TEST_F(TrayEvents, RestartThatCannotStartLeavesANote) {
  const UpdateEntry entry{"linux-x86_64", "0.3.0", 10, std::string(64, 'a'), "k.tar.gz"};
  handle(UpdateLooked{std::optional<UpdateEntry>(entry), true});
  shell.start_failure = "No such file or directory (os error 2)";
  // Nothing kept to put back: the new version is in place.
  handle(UpdateInstalled{{}, nullptr, started_file()});
  EXPECT_FALSE(shell.ended);
  EXPECT_TRUE(jobs_of<NewVersionCheckJob>().empty());
  EXPECT_FALSE(state().update);
  EXPECT_EQ(shell.item("update").text, "Look for a newer version");
  EXPECT_EQ(state().note, "The new version is in place. Quit the Kuvo and start it again.");
  // Neither without this program's path nor without a file to say it in is anything
  // started.
  shell.start_failure.reset();
  shell.started.clear();
  handle(UpdateInstalled{{}});
  shell.program.reset();
  handle(UpdateInstalled{{}, nullptr, started_file()});
  EXPECT_TRUE(shell.started.empty());
  EXPECT_FALSE(shell.ended);
}

TEST_F(TrayEvents, TimerOnlyWhileTheWindowIsOpen) {
  handle(read_with({}));
  handle(RefreshIfStale{});
  EXPECT_FALSE(shell.timer);
  // Opened 1 s after the last read: the later of last read + 10 s and now + 3 s.
  shell.clock += 1s;
  handle(MenuChosen{"window"});
  EXPECT_EQ(shell.timer, state().last_read + 10s);
  // 9 s after it, the read is due in 1 s: the loop still waits 3 s.
  shell.clock += 8s;
  handle(Progress{"n8n", "x"});
  EXPECT_EQ(shell.timer, shell.clock + 3s);
  // The timer posts RefreshIfStale; the read it starts moves the next wake-up.
  shell.clock += 3s;
  timer_fired(loop());
  pump();
  EXPECT_EQ(jobs_of<StateReadJob>().size(), 1u);
  EXPECT_EQ(shell.timer, shell.clock + 10s);
  // Closing the window stops the timer; opening it again starts it.
  close_requested(loop());
  EXPECT_FALSE(shell.window_open);
  EXPECT_FALSE(shell.timer);
  handle(MenuChosen{"window"});
  EXPECT_TRUE(shell.timer);
}

TEST_F(TrayEvents, OpeningAnOpenWindowFocusesItAndAFailureIsTheNote) {
  handle(MenuChosen{"window"});
  handle(MenuChosen{"window"});
  EXPECT_EQ(shell.windows_opened, 1);
  EXPECT_EQ(shell.focused, 1);
  close_requested(loop());
  shell.window_failure = "no display\nat all";
  handle(OpenWindow{});
  EXPECT_EQ(state().note, "The window could not be opened: no display");
  EXPECT_FALSE(shell.window_open);
}

TEST_F(TrayEvents, EveryEventRendersTheOpenPageButQuit) {
  handle(OpenWindow{});
  shell.scripts.clear();
  handle(RefreshIfStale{});
  handle(Progress{"n8n", "x"});
  handle(read_with({}));
  EXPECT_EQ(shell.calls_of("render").size(), 3u);
  // "ready" sends no shelves before any were fetched.
  message("ready");
  EXPECT_TRUE(shell.calls_of("shelves").empty());
  handle(ShelvesFetched{{ShelfOutcome{"https://example.org/s.yaml", std::unexpected(std::string("gone"))}}, std::nullopt});
  message("ready");
  EXPECT_EQ(shell.calls_of("shelves").size(), 2u);
  shell.scripts.clear();
  handle(MenuChosen{"quit"});
  EXPECT_EQ(shell.ended, 0);
  EXPECT_TRUE(shell.scripts.empty());
}

TEST_F(TrayEvents, FetchedShelvesGoToThePageWithTheirProblemAndReadySendsThemWithout) {
  handle(OpenWindow{});
  // A fetch without a data folder: its problem is shown, yet no shelf is known for "ready".
  handle(ShelvesFetched{{}, std::string("No home directory was found.")});
  ASSERT_EQ(shell.calls_of("shelves").size(), 1u);
  EXPECT_EQ(shell.calls_of("shelves")[0], "{\"problem\":\"No home directory was found.\",\"shelves\":[]}");
  message("ready");
  EXPECT_EQ(shell.calls_of("shelves").size(), 1u);

  const std::string full = "This Kuvo remembers 10 shelves. Take one out first: kuvo shelf forget <address>";
  handle(ShelvesFetched{{ShelfOutcome{"https://example.org/s.yaml", std::unexpected(std::string("gone"))}}, full});
  ASSERT_EQ(shell.calls_of("shelves").size(), 2u);
  EXPECT_TRUE(shell.calls_of("shelves")[1].starts_with("{\"problem\":" + json_escape(full) + ",\"shelves\":[{"));
  // The page that loads again gets the same shelves, without the change's problem.
  message("ready");
  ASSERT_EQ(shell.calls_of("shelves").size(), 3u);
  EXPECT_EQ(shell.calls_of("shelves")[2],
            "{\"problem\":null,\"shelves\":[{\"address\":\"https://example.org/s.yaml\",\"name\":null,"
            "\"problem\":\"gone\",\"recipes\":[]}]}");
  // "ready" renders as well, after the shelves.
  EXPECT_TRUE(shell.scripts.back().starts_with("render("));
}

}  // namespace
}  // namespace kuvo::tray::test
