// Starts, stops, removals, backups and resumes of one app by `kuvo` programs that run at
// the same moment, as when the tray resumes apps at login while the user types commands:
// on a Podman that keeps its containers and takes a moment for each change, round after
// round with random delays, every round must end as the last command given says.
//
// Each race counts its rounds and the rounds that ended in a state that disagrees with
// the last command, and prints both (race_rounds.hpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime.hpp"
#include "http_server.hpp"
#include "kuvo_process.hpp"
#include "race_rounds.hpp"
#include "recipe_texts.hpp"
#include "stateful_podman.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::Ended;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::KuvoRun;
using kuvo::test::Launch;
using kuvo::test::overtaken_line;
using kuvo::test::race;
using kuvo::test::race_program;
using kuvo::test::RecipeText;
using kuvo::test::rounds_or;
using kuvo::test::run_to_end;
using kuvo::test::StatefulPodman;
using kuvo::test::Tally;
using kuvo::test::TempDir;
using kuvo::test::Words;
using Clock = kuvo::test::RaceClock;

// An app of the test's own with a helper "db": two containers, a volume each and the
// app's network, on a Podman that keeps them; its page answers half a second after it
// is asked.
class LifecycleRace : public ::testing::Test {
 protected:
  LifecycleRace() {
    app.serve("/health", HttpReply::with_body("ok").after(std::chrono::milliseconds(500)));
    write_recipe("duo", "Duo", app.port());
  }

  void write_recipe(const std::string& id, const std::string& name, std::uint16_t port) {
    kuvo::test::write_file(home / "recipes" / (id + ".yaml"),
                           kuvo::test::app_with_helper(id, name, port, "127.0.0.1:5000/kuvo-test:1"));
  }

  // Starts and stops each app once: installed and stopped, as every round begins.
  void install(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      const KuvoRun started = kuvo::test::run_kuvo_at(race_program(), {"start", id});
      ASSERT_EQ(started.status, 0) << started.out << started.err;
      const KuvoRun stopped = kuvo::test::run_kuvo_at(race_program(), {"stop", id});
      ASSERT_EQ(stopped.status, 0) << stopped.err;
    }
    installed = podman.snapshot();
  }

  // Installed, and running with its marker or stopped without one, with no token left.
  void set_up_round(const std::vector<std::string>& ids, bool running) {
    podman.restore(installed);
    for (const std::string& id : ids) {
      fs::remove(marker(id));
      for (const std::string& name : leftovers(id)) fs::remove(home / "apps" / id / name);
      if (!running) continue;
      for (const std::string& name : containers(id)) podman.set_state(name, "running");
      kuvo::test::write_file(marker(id), "");
    }
  }

  static std::vector<std::string> containers(const std::string& id) { return {"vorlet-" + id + "-db", "vorlet-" + id}; }
  fs::path marker(const std::string& id) const { return home / "apps" / id / "running"; }

  std::vector<std::string> leftovers(const std::string& id) const { return kuvo::test::leftovers(home / "apps" / id); }

  std::string app_state(const std::string& id) const {
    std::vector<std::string> states;
    for (const std::string& name : containers(id)) states.push_back(podman.state_of(name));
    return kuvo::test::app_state_of(states);
  }

  // What disagrees in the end of a round, whatever the commands were: the ground rules,
  // and a container that ran over the volumes being copied.
  std::string broken_rule(const std::string& id, const std::vector<Ended>& ended,
                          const std::set<std::string>& sentences) const {
    const std::string broken = kuvo::test::broken_ground_rule(home / "apps" / id, app_state(id), ended, sentences);
    return broken.empty() ? podman.violations() : broken;
  }

  // The state that the last command to take effect leaves.
  std::string expected_by_last(const std::vector<Ended>& ended) const {
    const Ended* last = kuvo::test::last_to_take_effect(ended, podman.call_log());
    return last == nullptr ? std::string() : kuvo::test::state_after(*last);
  }

  TempDir home;
  kuvo::test::ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
  HttpServer app;
  StatefulPodman podman;
  kuvo::test::ScopedEnv path{"PATH", podman.path_value()};
  std::map<std::string, std::string> installed;
  std::mt19937 random{20260313};
  int delay(int most) { return std::uniform_int_distribution<int>(0, most)(random); }
};

// Two starts at once of an app whose helper is not installed (the tray's resume and the
// user), a removal right before a start, and two starts with a stop: each change is made
// on what is there when it is made.
TEST_F(LifecycleRace, StartsStopsAndRemovalsEndAsTheLastCommandSays) {
  install({"duo"});
  const std::set<std::string> sentences = {overtaken_line("Duo", "duo"), "kuvo: Duo is not installed."};
  Tally tally("start, start, stop, remove");
  const int rounds = rounds_or(12);
  for (int round = 0; round < rounds; ++round) {
    set_up_round({"duo"}, false);
    std::vector<Launch> launches;
    switch (round % 3) {
      case 0:
        launches = {{{"start", "duo"}, 0}, {{"start", "duo"}, delay(300)}};
        break;
      case 1:
        launches = {{{"remove", "duo"}, 0}, {{"start", "duo"}, delay(150)}};
        break;
      default:
        launches = {{{"start", "duo"}, 0}, {{"start", "duo"}, delay(300)}, {{"stop", "duo"}, delay(1500)}};
        break;
    }
    // Two starts of a new app: nothing of it is installed yet.
    if (round % 3 == 0) podman.restore({});
    const auto ended = race(launches);
    std::string why = broken_rule("duo", ended, sentences);
    const std::string expected = expected_by_last(ended);
    if (why.empty() && !expected.empty() && app_state("duo") != expected) {
      why = "the app is " + app_state("duo") + " after the last command";
    }
    // Two starts without a stop both end with the app ready.
    if (why.empty() && round % 3 == 0 && (ended[0].run.status != 0 || ended[1].run.status != 0)) {
      why = "a start failed";
    }
    tally.round(why, ended);
  }
  EXPECT_EQ(tally.disagreeing(), 0);
}

// remove --everything while a start runs (the tray resuming the app as the user clears
// everything away): whichever comes last wins, and a removed app keeps no marker that a
// later resume would install it again by.
TEST_F(LifecycleRace, RemoveEverythingAndAStartEndAsTheLastSays) {
  install({"duo"});
  const std::set<std::string> sentences = {overtaken_line("Duo", "duo")};
  Tally tally("start, remove --everything");
  const int rounds = rounds_or(10);
  for (int round = 0; round < rounds; ++round) {
    set_up_round({"duo"}, true);
    const Words everything = {"remove", "--everything", "--yes"};
    const auto ended = round % 2 == 0 ? race({{{"start", "duo"}, 0}, {everything, delay(1200)}})
                                      : race({{everything, 0}, {{"start", "duo"}, delay(300)}});
    std::string why = broken_rule("duo", ended, sentences);
    const std::string expected = expected_by_last(ended);
    if (why.empty() && app_state("duo") != expected) why = "the app is " + app_state("duo") + " after the last command";
    if (why.empty() && expected == "gone" && (podman.has_volume("vorlet-duo-data") || podman.has_volume("vorlet-duo-db"))) {
      why = "a volume is left after remove --everything";
    }
    tally.round(why, ended);
  }
  EXPECT_EQ(tally.disagreeing(), 0);
}

// A stop, a removal or a start that comes while a backup copies the app's volumes: the
// stop and the removal win, and the start never runs the app over the volumes being
// copied.
TEST_F(LifecycleRace, WhatComesDuringABackupsCopyWins) {
  install({"duo"});
  const std::string refused = "kuvo: Duo is being backed up right now, so it is not started over the data being "
                              "copied. Start it once the backup has ended: kuvo start duo";
  const std::set<std::string> sentences = {overtaken_line("Duo", "duo"), refused};
  Tally tally("backup with stop, remove or start during the copy");
  const TempDir backups;
  const int rounds = rounds_or(9);
  for (int round = 0; round < rounds; ++round) {
    set_up_round({"duo"}, true);
    const Words other = std::vector<Words>{{"stop", "duo"}, {"remove", "duo"}, {"start", "duo"}}[round % 3];
    const auto begun = Clock::now();
    const auto backup = kuvo::test::begin_program({"backup", "duo", backups.path().string()});
    // The copy of the first volume is under way once its temporary file is there.
    while (!kuvo::test::copy_under_way(backups.path()) && Clock::now() - begun < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(700)));
    std::vector<Ended> ended(2);
    ended[1] = run_to_end(other);
    ended[0] = kuvo::test::end_of(backup);
    std::string why = broken_rule("duo", ended, sentences);
    const std::string expected = other[0] == "stop" ? "stopped" : other[0] == "remove" ? "gone" : "running";
    if (why.empty() && app_state("duo") != expected) why = "the app is " + app_state("duo") + " after " + other[0];
    if (why.empty() && ended[0].run.status != 0) why = "the backup failed";
    if (why.empty() && other[0] != "start" &&
        ended[0].run.out.find("\nDuo was stopped or removed during the backup, so the backup does not start it "
                              "again. To start it: kuvo start duo\n") == std::string::npos) {
      why = "the backup does not say why it leaves the app";
    }
    tally.round(why, ended);
  }
  EXPECT_EQ(tally.disagreeing(), 0);
}

// resume brings back one app after another: an app stopped or removed while resume is
// busy with an earlier one is left alone, and not reported as not brought back.
TEST_F(LifecycleRace, ResumeLeavesAloneWhatWasStoppedMeanwhile) {
  HttpServer second;
  second.serve("/health", HttpReply::with_body("ok").after(std::chrono::milliseconds(500)));
  write_recipe("trio", "Trio", second.port());
  install({"duo", "trio"});
  const std::set<std::string> sentences = {};
  Tally tally("resume with stop or remove of a later app");
  const int rounds = rounds_or(8);
  for (int round = 0; round < rounds; ++round) {
    set_up_round({"duo", "trio"}, false);
    for (const char* id : {"duo", "trio"}) kuvo::test::write_file(marker(id), "");
    const Words other = round % 2 == 0 ? Words{"stop", "trio"} : Words{"remove", "trio"};
    const auto ended = race({{{"resume"}, 0}, {other, 100 + delay(900)}});
    std::string why = broken_rule("duo", ended, sentences);
    if (why.empty()) why = broken_rule("trio", ended, sentences);
    if (why.empty() && app_state("duo") != "running") why = "the first app is " + app_state("duo");
    const std::string expected = other[0] == "stop" ? "stopped" : "gone";
    if (why.empty() && app_state("trio") != expected) why = "the app is " + app_state("trio") + " after " + other[0];
    if (why.empty() && ended[0].run.status != 0) why = "resume failed";
    tally.round(why, ended);
  }
  EXPECT_EQ(tally.disagreeing(), 0);
}

// A stop while a start waits for an app that does not answer yet: the start ends at its
// next look, with the sentence that says it was overtaken, not after its container checks
// with a sentence that blames the app.
TEST_F(LifecycleRace, AnOvertakenStartEndsAtItsNextProbe) {
  HttpServer mute;
  mute.serve("/health", HttpReply::with_body("ok"));
  kuvo::test::write_file(home / "recipes" / "mute.yaml",
                         RecipeText{.id = "mute", .port = mute.port(), .name = "Mute", .ready = "/health"}.text());
  install({"mute"});
  // From now on it never gets ready.
  mute.serve("/health", HttpReply::with_body("starting", 503));
  Tally tally("stop while a start waits");
  std::chrono::milliseconds latest{0};
  const int rounds = rounds_or(2);
  for (int round = 0; round < rounds; ++round) {
    podman.restore(installed);
    const std::size_t asked = mute.requests("/health");
    const auto start = kuvo::test::begin_program({"start", "mute"});
    for (int i = 0; i < 2000 && mute.requests("/health") == asked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(1500)));
    std::vector<Ended> ended(2);
    ended[1] = run_to_end({"stop", "mute"});
    ended[0] = kuvo::test::end_of(start);
    std::string why = broken_rule("mute", ended, {overtaken_line("Mute", "mute")});
    // One pause between tries and one unanswered try, with room for a loaded machine.
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(ended[0].at - ended[1].at);
    latest = std::max(latest, late);
    if (why.empty() && late > std::chrono::milliseconds(4500)) {
      why = "the start ended " + std::to_string(late.count()) + " ms after the stop";
    }
    tally.round(why, ended);
  }
  std::cout << "[race] the latest start ended " << latest.count() << " ms after its stop" << std::endl;
  EXPECT_EQ(tally.disagreeing(), 0);
}

// Ctrl-C (to the program and the ones it runs), SIGTERM or SIGKILL during a start: the
// first two take the start's pending marker away before the program ends; the one that
// SIGKILL leaves is cleared by the next command that takes the app's lock.
TEST_F(LifecycleRace, AStartThatIsKilledLeavesNoPendingMarker) {
  install({"duo"});
  Tally tally("kill during a start");
  const int rounds = rounds_or(9);
  for (int round = 0; round < rounds; ++round) {
    set_up_round({"duo"}, false);
    const int signal = std::vector<int>{SIGINT, SIGTERM, SIGKILL}[round % 3];
    const auto start = kuvo::test::begin_program({"start", "duo"}, {.own_process_group = true});
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + delay(600)));
    ::kill(signal == SIGINT ? -start.started.pid : start.started.pid, signal);
    std::vector<Ended> ended(2);
    ended[0] = kuvo::test::end_of(start);
    std::string why;
    if (signal != SIGKILL && !leftovers("duo").empty()) why = "left by the signal: " + leftovers("duo")[0];
    ended[1] = run_to_end({"start", "duo"});
    if (why.empty()) why = broken_rule("duo", ended, {overtaken_line("Duo", "duo")});
    if (why.empty() && (ended[1].run.status != 0 || app_state("duo") != "running")) why = "the next start failed";
    tally.round(why, ended);
  }
  EXPECT_EQ(tally.disagreeing(), 0);
}

// Ctrl-C or SIGTERM while a backup copies: the copy goes, the app runs again, the
// backup's last sentence is written, and only then does the signal end the program, with
// its output a pipe.
TEST_F(LifecycleRace, AnInterruptedBackupSaysSoBeforeItEnds) {
  install({"duo"});
  Tally tally("signal during a backup's copy");
  const TempDir backups;
  const int rounds = rounds_or(2);
  for (int round = 0; round < rounds; ++round) {
    const int signal = round % 2 == 0 ? SIGINT : SIGTERM;
    set_up_round({"duo"}, true);
    const auto begun = Clock::now();
    const auto backup = kuvo::test::begin_program({"backup", "duo", backups.path().string()}, {.own_process_group = true});
    while (!kuvo::test::copy_under_way(backups.path()) && Clock::now() - begun < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(signal == SIGINT ? -backup.started.pid : backup.started.pid, signal);
    const std::vector<Ended> ended = {kuvo::test::end_of(backup)};
    const KuvoRun& run = ended[0].run;
    const std::string said = "kuvo: The backup of Duo was interrupted and is not whole. Run it again: kuvo backup duo";
    std::string why = broken_rule("duo", ended, {said});
    if (why.empty() && run.status != 128 + signal) why = "ended with " + std::to_string(run.status);
    if (why.empty() && run.err != said + "\n") {
      why = "said nothing of the interruption";
    }
    if (why.empty() && (!run.out.starts_with("Stopping Duo for the copy ...\nCopying vorlet-duo-data ...\n") ||
                        run.out.find("\nDuo is ready: ") == std::string::npos)) {
      why = "lost its lines";
    }
    if (why.empty() && app_state("duo") != "running") why = "the app is " + app_state("duo");
    if (why.empty() && !kuvo::test::names_in(backups.path()).empty()) why = "a copy is left";
    tally.round(why, ended);
  }
  EXPECT_EQ(tally.disagreeing(), 0);
}

// Many apps and few open files (256 is the limit macOS sets): stop --all holds every
// app's lock with one descriptor, so the runtime can still be asked; where the system
// refuses one all the same, the command says so with the system's words, and no command
// blames the runtime for it.
TEST(ManyApps, StopAllWithFewOpenFiles) {
  const TempDir home;
  kuvo::test::ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
  std::vector<kuvo::test::FakeContainer> running;
  std::string names;
  for (int i = 100; i < 350; ++i) {
    const std::string id = "m" + std::to_string(i);
    const auto port = static_cast<std::uint16_t>(42000 + i);
    kuvo::test::write_file(home / "recipes" / (id + ".yaml"), RecipeText{.id = id, .port = port, .name = "M" + id}.text());
    kuvo::test::write_file(home / "apps" / id / ".env", "VORLET_PORT=" + std::to_string(port) + "\n");
    if (i % 25 != 0) continue;
    running.push_back({"vorlet-" + id, "running", {}});
    names += (names.empty() ? "" : ", ") + ("M" + id);
  }
  kuvo::test::FakeRuntime fake;
  fake.install("podman");
  fake.answer_listing("podman", kuvo::test::ListingStyle::podman_4, running);
  fake.activate();
  const auto run_with = [](int open_files, const std::string& command) {
    return kuvo::test::run_kuvo_at(
        // Descriptors that the test inherited (a lock around the whole run, say) are closed
        // first, so that the limit leaves the program the same few whoever runs it.
        "/bin/sh", {"-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n " + std::to_string(open_files) +
                              " && exec \"$0\" " + command,
                    race_program()});
  };
  const auto stop_all_with = [&](int open_files) { return run_with(open_files, "stop --all"); };

  const KuvoRun stopped = stop_all_with(256);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Stopped: " + names + ". Their data stays.\n");
  std::size_t stops = 0;
  for (const auto& call : fake.calls("podman")) stops += call.args.at(0) == "stop" ? 1 : 0;
  EXPECT_EQ(stops, running.size());

  // Too few to ask the runtime at all: no word of a runtime that does not answer.
  fake.clear_calls();
  const KuvoRun refused = stop_all_with(7);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("No app was stopped: the system refuses this program the open files or the process that "
                             "asking the container runtime takes (Too many open files (os error 24)). Raise the limit "
                             "of open files (ulimit -n) or close other programs, then try again: kuvo stop --all\n"),
            std::string::npos)
      << refused.err;

  // Every other command that asks the runtime says the same of itself, or that the app's
  // lock (or a start's token, which comes first) could not be taken, with the system's
  // words: never that the runtime does not answer.
  for (const std::string command : {"list", "start m125", "stop m125", "remove m125 --yes"}) {
    const KuvoRun run = run_with(5, command);
    const std::string said = run.out + run.err;
    // The list shows the sentence among its rows; the others end with it.
    EXPECT_EQ(run.status, command == "list" ? 0 : 1) << command;
    const bool asked_refused =
        said.find("The container runtime could not be asked: the system refuses this program the open files or the "
                  "process that asking it takes (Too many open files (os error 24)). Raise the limit of open files "
                  "(ulimit -n) or close other programs, then try again.") != std::string::npos;
    const bool no_lock = said.find("could not be taken: Too many open files (os error 24). Nothing more was changed. "
                                   "Try again.") != std::string::npos ||
                         said.find("was not started, since its start could not be noted in " + (home / "apps/m125").string() +
                                   ": Too many open files (os error 24). Try again: kuvo start m125") != std::string::npos;
    EXPECT_TRUE(asked_refused || (no_lock && command != "list")) << command << ": " << said;
    EXPECT_EQ(said.find("answer"), std::string::npos) << command << ": " << said;
    EXPECT_EQ(said.find("No usable container runtime"), std::string::npos) << command << ": " << said;
  }
  EXPECT_TRUE(fake.calls("podman").empty());
}

}  // namespace
