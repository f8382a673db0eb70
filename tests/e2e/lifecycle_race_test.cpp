// Starts, stops, removals, remove --everything, backups and resumes of real `kuvo`
// programs at the same moment, against the real Podman or Docker of this machine
// (backups on Podman alone): each round must end as the last command given says
// (race_rounds.hpp counts and prints the rounds). The apps are the test's own, with a
// helper each; everything they make is named after this process and removed at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kuvo/app_maintenance.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo_process.hpp"
#include "e2e_engine.hpp"
#include "podman_env.hpp"
#include "podman_helpers.hpp"
#include "race_rounds.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::Ended;
using kuvo::test::Launch;
using kuvo::test::overtaken_line;
using kuvo::test::race;
using kuvo::test::rounds_or;
using kuvo::test::run_to_end;
using kuvo::test::Tally;
using kuvo::test::TempDir;
using kuvo::test::Words;

class RealRuntimeRace : public ::testing::Test {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_E2E();
    // Every call of the runtime is logged with its time and its caller, then made; while
    // the file "slow" is there, a listing waits a second first, as on a busy machine.
    kuvo::test::write_script(shim / program, "#!/bin/sh\nprintf '%s %s %s\\n' \"$(date +%s.%N)\" \"$PPID\" \"$*\" >> '" +
                                                 log.string() + "'\nif [ \"$1\" = ps ] && [ -e '" + slow.string() +
                                                 "' ]; then sleep 1; fi\nexec /usr/bin/" + program + " \"$@\"\n");
    path.emplace(shim.path());
  }

  void TearDown() override {
    for (const std::string& id : ids) {
      kuvo::test::remove_from_runtime(runner, program, {"vorlet-" + id + "-db", "vorlet-" + id},
                                      {"vorlet-" + id + "-data", "vorlet-" + id + "-db"},
                                      kuvo::test::app_network_names(id));
    }
  }

  // An app of this process, with a helper, on the test image: "lr<pid>-<tag>".
  std::string add_app(const std::string& tag, const std::string& name, const std::string& image) {
    const std::string id = "lr" + std::to_string(::getpid() % 100000) + "-" + tag;
    ids.push_back(id);
    kuvo::test::write_recipe(home.path(), id, kuvo::test::app_with_helper(id, name, kuvo::test::free_port(), image));
    return id;
  }

  std::string app_state(const std::string& id) const {
    const auto listed = kuvo::list_containers(runner, program);
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> states;
    for (const std::string& name : {"vorlet-" + id + "-db", "vorlet-" + id}) {
      const bool there = listed && listed->contains(name);
      states.push_back(there ? listed->at(name).state : "gone");
    }
    return kuvo::test::app_state_of(states);
  }
  // Waits until the program has begun to list the containers.
  void wait_for_listing_of(const kuvo::test::Begun& begun) const {
    const std::string mark = " " + std::to_string(begun.started.pid) + " ps ";
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(log) && kuvo::test::read_file(log).find(mark) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the program did not list the containers";
  }
  // Asked as a test that knows each runtime would: Docker answers "volume inspect".
  bool has_volume(const std::string& volume) const {
    return kuvo::run_runtime_command(runner, program, {"volume", docker ? "inspect" : "exists", volume}).has_value();
  }
  fs::path folder(const std::string& id) const { return home / ("apps/" + id); }

  // Installed, and running with its marker or stopped without one.
  void bring(const std::string& id, bool running) {
    const Ended started = run_to_end({"start", id});
    ASSERT_EQ(started.run.status, 0) << started.run.err;
    if (running) return;
    const Ended stopped = run_to_end({"stop", id});
    ASSERT_EQ(stopped.run.status, 0) << stopped.run.err;
  }

  std::string broken_rule(const std::string& id, const std::vector<Ended>& ended,
                          const std::set<std::string>& sentences) const {
    return kuvo::test::broken_ground_rule(folder(id), app_state(id), ended, sentences);
  }

  const std::string program = kuvo::test::e2e_engine().program;
  const bool docker = kuvo::test::e2e_engine().docker;
  kuvo::ProgramRunner runner{true};
  TempDir home;
  kuvo::test::ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
  TempDir shim;
  const fs::path log = shim / "calls";
  const fs::path slow = shim / "slow";
  std::optional<kuvo::test::PathPrepend> path;
  std::vector<std::string> ids;
  std::mt19937 random{20260313};
  int delay(int most) { return std::uniform_int_distribution<int>(0, most)(random); }
};

// Backups are Podman's alone.
class RealPodmanRace : public RealRuntimeRace {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_PODMAN_E2E();
    RealRuntimeRace::SetUp();
  }
};

// remove --everything and a start at once: whichever takes effect last wins, and a
// removed app keeps no marker that the next resume would install it again by.
TEST_F(RealRuntimeRace, RemoveEverythingAndAStart) {
  // remove --everything takes away what the built-in apps have: only on a runtime that
  // holds none of it.
  const auto listed = kuvo::list_containers(runner, program);
  ASSERT_TRUE(listed.has_value());
  for (const kuvo::Recipe& recipe : kuvo::builtin_recipes()) {
    for (const std::string& name : kuvo::app_container_names(recipe)) {
      if (listed->contains(name)) GTEST_SKIP() << "this runtime holds the container " << name;
    }
    for (const std::string& volume : kuvo::app_data_volumes(recipe)) {
      if (has_volume(volume)) GTEST_SKIP() << "this runtime holds " << volume;
    }
  }
  // An image name of the test's own in the local registry: the removal's "rmi" takes
  // only this name away, and a start after it fetches the image again.
  const std::string image = std::string(kuvo::test::kRegistry) + "/kuvo-e2e-race:1";
  ASSERT_TRUE(kuvo::run_runtime_command(runner, program, {"tag", kuvo::test::kLocalTestImage, image}));
  ASSERT_TRUE(kuvo::run_runtime_command(runner, program, {"push", "--quiet", image}));
  const std::string id = add_app("all", "Everything race", image);
  Tally tally("real " + std::string(kuvo::test::e2e_engine().display_name) + ": start, remove --everything");
  const int rounds = rounds_or(4);
  for (int round = 0; round < rounds; ++round) {
    bring(id, round % 2 == 1);
    const Words everything = {"remove", "--everything", "--yes"};
    const auto ended = round % 2 == 0 ? race({{{"start", id}, 0}, {everything, 300 + delay(1500)}})
                                      : race({{everything, 0}, {{"start", id}, delay(1000)}});
    std::string why = broken_rule(id, ended, {overtaken_line("Everything race", id)});
    const Ended* last = kuvo::test::last_to_take_effect(ended, log);
    const std::string expected = last == nullptr ? "" : kuvo::test::state_after(*last);
    if (why.empty() && app_state(id) != expected) why = "the app is " + app_state(id) + " after the last command";
    if (why.empty() && expected == "gone" && (has_volume("vorlet-" + id + "-data") || has_volume("vorlet-" + id + "-db"))) {
      why = "a volume is left after remove --everything";
    }
    tally.round(why, ended);
  }
  (void)kuvo::run_runtime_command(runner, program, {"rmi", image});
  EXPECT_EQ(tally.disagreeing(), 0);
}

// A stop, a removal or a start while a backup copies the app's volumes: the stop and the
// removal win, and the start does not run the app over the volumes being copied.
TEST_F(RealPodmanRace, WhatComesDuringABackupsCopyWins) {
  const std::string id = add_app("bk", "Backup race", kuvo::test::kLocalTestImage);
  bring(id, true);
  // Enough data that its copy takes a while.
  ASSERT_TRUE(kuvo::run_runtime_command(runner, "podman",
                                        {"exec", "vorlet-" + id, "sh", "-c", "head -c 300000000 /dev/urandom > /data/blob"}));
  const std::string refused = "kuvo: Backup race is being backed up right now, so it is not started over the data "
                              "being copied. Start it once the backup has ended: kuvo start " + id;
  Tally tally("real Podman: backup with stop, remove or start during the copy");
  const TempDir backups;
  const int rounds = rounds_or(3);
  for (int round = 0; round < rounds; ++round) {
    bring(id, true);
    const Words other = std::vector<Words>{{"stop", id}, {"remove", id}, {"start", id}}[round % 3];
    const auto backup = kuvo::test::begin_program({"backup", id, backups.path().string()});
    const auto begun = kuvo::test::RaceClock::now();
    while (!kuvo::test::copy_under_way(backups.path()) && kuvo::test::RaceClock::now() - begun < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(200)));
    std::vector<Ended> ended(2);
    ended[1] = run_to_end(other);
    ended[0] = kuvo::test::end_of(backup);
    std::string why = broken_rule(id, ended, {overtaken_line("Backup race", id), refused});
    const std::string expected = other[0] == "stop" ? "stopped" : other[0] == "remove" ? "gone" : "running";
    if (why.empty() && app_state(id) != expected) why = "the app is " + app_state(id) + " after " + other[0];
    if (why.empty() && ended[0].run.status != 0) why = "the backup failed";
    if (why.empty() && other[0] == "start" && ended[1].run.status == 0) why = "the start ran during the copy";
    tally.round(why, ended);
  }
  EXPECT_EQ(tally.disagreeing(), 0);
}

// A stop or a removal given while a start or a resume still asks a slow runtime which
// containers there are: the stop or the removal was given last, and the app ends as it
// says, without its marker. The start is overtaken (the resume leaves the app alone), and
// the stop or the removal says what it ended. Without a race, a removal of an app whose
// containers went behind the Kuvo's back takes its marker too: the next resume installs
// nothing.
TEST_F(RealRuntimeRace, AStopOrRemovalGivenWhileAStartListsEndsIt) {
  const std::string id = add_app("gap", "Gap race", kuvo::test::kLocalTestImage);
  const auto forget_containers = [&] {
    for (const std::string& name : {"vorlet-" + id + "-db", "vorlet-" + id}) {
      (void)kuvo::run_runtime_command(runner, program, kuvo::runtime_args::remove_container(name));
    }
  };
  const std::set<std::string> sentences = {overtaken_line("Gap race", id), "kuvo: Gap race is not installed."};
  Tally tally("real " + std::string(kuvo::test::e2e_engine().display_name) +
              ": stop or remove while a start or resume lists");
  const int rounds = rounds_or(3);
  for (int round = 0; round < rounds; ++round) {
    // A stop of an installed app that starts; a removal of an app that installs; a removal
    // of an app that resume brings back after its containers went.
    const int kind = round % 3;
    bring(id, kind == 2);
    if (kind == 1 || kind == 2) forget_containers();
    kuvo::test::write_file(slow, "");
    const auto first = kuvo::test::begin_program(kind == 2 ? Words{"resume"} : Words{"start", id});
    wait_for_listing_of(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(100)));
    std::vector<Ended> ended(2);
    ended[1] = run_to_end({kind == 0 ? "stop" : "remove", id});
    ended[0] = kuvo::test::end_of(first);
    fs::remove(slow);
    std::string why = broken_rule(id, ended, sentences);
    const std::string expected = kind == 0 ? "stopped" : "gone";
    if (why.empty() && app_state(id) != expected) why = "the app is " + app_state(id) + " after the last command";
    const std::string ended_line = kind == 0 ? "Gap race was being started; that is ended.\n"
                                             : "Gap race was being installed; that is ended.\n";
    if (why.empty() && kind != 2 && ended[1].run.out != ended_line) why = "the stop or removal did not say what it ended";
    tally.round(why, ended);
  }
  bring(id, true);
  forget_containers();
  const Ended removed = run_to_end({"remove", id});
  EXPECT_EQ(removed.run.err, "kuvo: Gap race is not installed.\n");
  EXPECT_FALSE(fs::exists(folder(id) / "running"));
  const Ended resumed = run_to_end({"resume"});
  EXPECT_EQ(resumed.run.out, "No app was left running, so there is nothing to bring back.\n");
  EXPECT_EQ(app_state(id), "gone");
  EXPECT_EQ(tally.disagreeing(), 0);
}

// resume brings back one app after another: an app stopped or removed while resume is
// busy with an earlier one is left alone, and not reported as not brought back.
TEST_F(RealRuntimeRace, ResumeLeavesAloneWhatWasStoppedMeanwhile) {
  const std::string first = add_app("one", "First", kuvo::test::kLocalTestImage);
  const std::string second = add_app("two", "Second", kuvo::test::kLocalTestImage);
  Tally tally("real " + std::string(kuvo::test::e2e_engine().display_name) + ": resume with stop or remove of a later app");
  const int rounds = rounds_or(2);
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& id : {first, second}) {
      bring(id, true);
      (void)kuvo::run_runtime_command(runner, program, {"stop", "vorlet-" + id + "-db", "vorlet-" + id});
    }
    const Words other = round % 2 == 0 ? Words{"stop", second} : Words{"remove", second};
    const auto ended = race({{{"resume"}, 0}, {other, 200 + delay(800)}});
    std::string why = broken_rule(first, ended, {});
    if (why.empty()) why = broken_rule(second, ended, {});
    if (why.empty() && app_state(first) != "running") why = "the first app is " + app_state(first);
    const std::string expected = other[0] == "stop" ? "stopped" : "gone";
    if (why.empty() && app_state(second) != expected) why = "the app is " + app_state(second) + " after " + other[0];
    if (why.empty() && ended[0].run.status != 0) why = "resume failed";
    tally.round(why, ended);
  }
  EXPECT_EQ(tally.disagreeing(), 0);
}

}  // namespace
