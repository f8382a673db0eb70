// backup and restore against a fake Podman on PATH: the calls they make in order, the
// folder they write, what they say, and every refusal. The end-to-end test copies and puts
// back real volumes of real Podman.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_host.hpp"
#include "fake_runtime.hpp"
#include "kuvo/app_maintenance.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/pull.hpp"
#include "maintenance_fixture.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace kuvo {
namespace {

using test::call_lines;
using test::FakeAnswer;
using test::FakeContainer;
using test::listing_call;
using test::ListingStyle;
using test::mode_of;
using test::names_in;
using test::read_file;
using test::recipe_with_volumes;
using test::TempDir;
using test::TestHost;
using test::write_file;

using Line = std::vector<std::string>;
using Calls = std::vector<std::string>;

constexpr std::uint16_t alpha_port = 31001;
const std::string alpha_settings = "# Settings of alpha\nVORLET_PORT=31001\nPASSWORD=old-secret\n";

// alpha: an app with a helper "db", each with a volume of its own, and a second app volume.
std::vector<Recipe> apps() {
  return {
      recipe_with_volumes("alpha", alpha_port, {"db"}, {"vorlet-alpha-data", "vorlet-alpha-files"},
                          {{"vorlet-alpha-db"}}),
      recipe_with_volumes("beta", 31002, {}, {}),
  };
}

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string stamp_now() { return backup_stamp(seconds_now()); }

// The call with the six random characters of a temporary file's name as "XXXXXX".
std::string without_random_name(std::string call) {
  const std::size_t at = call.find(".tmp-");
  if (at != std::string::npos && call.size() >= at + 11) call.replace(at + 5, 6, "XXXXXX");
  return call;
}

Calls calls_without_random_names(const std::vector<test::FakeCall>& calls) {
  Calls lines = call_lines(calls);
  for (std::string& line : lines) line = without_random_name(line);
  return lines;
}

class BackupTest : public test::FakePodmanTest {
 protected:
  void SetUp() override {
    FakePodmanTest::SetUp();
    fake.answer("podman", {"volume", "exists"}, FakeAnswer::exits(1));
    data_folder = data.path() / ".vorlet";
    write_file(build_settings_path(data_folder, "alpha"), alpha_settings);
    ::chmod(build_settings_path(data_folder, "alpha").c_str(), 0600);
    const Recipe alpha = apps()[0];
    app_fingerprint = build_app_run_args(alpha, alpha_port, alpha_settings)->fingerprint;
    helper_fingerprint = build_service_run_args(alpha, alpha_port, alpha_settings, alpha.helpers[0])->fingerprint;
  }

  // The containers of alpha in a state, with the labels the start sequence gives them.
  std::vector<FakeContainer> alpha_containers(const std::string& state) const {
    return {FakeContainer{"vorlet-alpha", state, {{"vorlet.recipe", app_fingerprint}}},
            FakeContainer{"vorlet-alpha-db", state, {{"vorlet.recipe", helper_fingerprint}}}};
  }
  void volume_exists(const std::string& volume) {
    fake.answer("podman", {"volume", "exists", volume}, FakeAnswer::exits(0));
  }

  std::expected<void, std::string> run(const Line& line) {
    TestHost& made = new_host(data_folder, apps());
    made.probe_answers[alpha_port] = 200;
    Host host = made.host();
    return run_command(host, line);
  }

  // The backup folder a run made within this test's minute or the next.
  fs::path made_folder(const fs::path& base, const std::string& stamp_before) const {
    for (const std::string& stamp : {stamp_before, stamp_now()}) {
      if (fs::is_directory(base / ("alpha-" + stamp))) return base / ("alpha-" + stamp);
    }
    return {};
  }

  fs::path data_folder;
  std::string app_fingerprint;
  std::string helper_fingerprint;
};

// ---------------------------------------------------------------------------------------
// backup

TEST_F(BackupTest, ARunningAppIsStoppedForTheCopyAndStartedAgain) {
  fake.keep_containers("podman", alpha_containers("running"));
  volume_exists("vorlet-alpha-data");
  volume_exists("vorlet-alpha-db");
  test::write_export_files(fake, "podman");
  TempDir named;
  const std::string stamp = stamp_now();

  auto result = run(Line{"backup", "alpha", named.path().string(), "ignored"});
  ASSERT_TRUE(result.has_value()) << result.error();
  const fs::path folder = made_folder(named.path(), stamp);
  ASSERT_FALSE(folder.empty());
  const std::string data_tar = (folder / "vorlet-alpha-data.tar").string();
  // Each copy is written under a temporary name beside its own and then renamed.
  // The app is stopped on a listing read under its lock, and started again as a start
  // does.
  EXPECT_EQ(calls_without_random_names(fake.calls("podman")), (Calls{
                                                  listing_call,
                                                  "volume exists vorlet-alpha-data",
                                                  "volume exists vorlet-alpha-files",
                                                  "volume exists vorlet-alpha-db",
                                                  listing_call,
                                                  "stop vorlet-alpha",
                                                  "stop vorlet-alpha-db",
                                                  "volume export vorlet-alpha-data -o " +
                                                      (folder / ".vorlet-alpha-data.tar.tmp-XXXXXX").string(),
                                                  "volume export vorlet-alpha-db -o " +
                                                      (folder / ".vorlet-alpha-db.tar.tmp-XXXXXX").string(),
                                                  listing_call,
                                                  listing_call,
                                                  listing_call,
                                                  "start vorlet-alpha-db",
                                                  listing_call,
                                                  "start vorlet-alpha",
                                                  listing_call,
                                              }));
  const std::string out = output();
  EXPECT_TRUE(out.starts_with("Stopping The alpha for the copy ...\n"
                              "Copying vorlet-alpha-data ...\n"
                              "Copying vorlet-alpha-db ...\n"))
      << out;
  EXPECT_NE(out.find("\nThe alpha is ready: http://127.0.0.1:31001/\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nThe alpha is backed up in " + folder.string() +
                            ". Keep the whole folder: it holds the app's data and its passwords.\n"))
      << out;

  // Exactly the existing volumes and the settings, nothing else.
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"settings.env", "vorlet-alpha-data.tar", "vorlet-alpha-db.tar"}));
  EXPECT_EQ(read_file(folder / "settings.env"), alpha_settings);
  EXPECT_EQ(mode_of(folder / "settings.env"), 0600u);
  EXPECT_EQ(read_file(data_tar), "tar of vorlet-alpha-data\n");
  // Started again through the start sequence, which leaves the running marker.
  EXPECT_TRUE(fs::exists(build_running_marker_path(data_folder, "alpha")));
}

TEST_F(BackupTest, AStoppedAppStaysStoppedAndTheDefaultFolderLiesBesideTheDataFolder) {
  fake.answer_listing("podman", ListingStyle::podman_4, alpha_containers("exited"));
  volume_exists("vorlet-alpha-files");
  test::write_export_files(fake, "podman");
  fs::remove(build_settings_path(data_folder, "alpha"));
  const std::string stamp = stamp_now();

  auto result = run(Line{"backup", "alpha"});
  ASSERT_TRUE(result.has_value()) << result.error();
  const fs::path folder = made_folder(data.path() / "Veltmar AI Kuvo backups", stamp);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(output(), "Copying vorlet-alpha-files ...\nThe alpha is backed up in " + folder.string() +
                          ". Keep the whole folder: it holds the app's data and its passwords.\n");
  EXPECT_EQ(without_random_name(call_lines(fake.calls("podman")).back()),
            "volume export vorlet-alpha-files -o " + (folder / ".vorlet-alpha-files.tar.tmp-XXXXXX").string());
  // Without a settings file there is no settings.env, and nothing is said about it.
  EXPECT_FALSE(fs::exists(folder / "settings.env"));
  EXPECT_TRUE(fs::exists(folder / "vorlet-alpha-files.tar"));
  EXPECT_FALSE(fs::exists(build_running_marker_path(data_folder, "alpha")));
}

TEST_F(BackupTest, AnExistingBackupFolderOfTheSameMinuteIsUsedAsItIs) {
  fake.answer_listing("podman", ListingStyle::podman_4, {});
  volume_exists("vorlet-alpha-data");
  TempDir named;
  const std::string stamp = stamp_now();
  // Whichever minute the backup lands in, its folder is there already.
  const std::int64_t now = seconds_now();
  for (std::int64_t minute : {now, now + 60}) {
    write_file(named / ("alpha-" + backup_stamp(minute)) / "earlier.txt", "kept\n");
    ::chmod((named / ("alpha-" + backup_stamp(minute))).c_str(), 0700);
  }
  auto result = run(Line{"backup", "alpha", named.path().string()});
  ASSERT_TRUE(result.has_value()) << result.error();
  const fs::path folder = made_folder(named.path(), stamp);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(read_file(folder / "earlier.txt"), "kept\n");
  EXPECT_EQ(read_file(folder / "settings.env"), alpha_settings);
}

TEST_F(BackupTest, ACopyThatFailsLeavesTheCopyOfAnEarlierBackupOfTheSameMinute) {
  fake.answer_listing("podman", ListingStyle::podman_4, {});
  volume_exists("vorlet-alpha-data");
  volume_exists("vorlet-alpha-files");
  fake.answer("podman", {"volume", "export", "vorlet-alpha-files"}, FakeAnswer::fails(125, "Error: disk full"));
  test::write_export_files(fake, "podman");
  TempDir named;
  const std::string stamp = stamp_now();
  // An earlier backup of this minute (or the next, whichever the run lands in).
  const std::int64_t now = seconds_now();
  for (std::int64_t minute : {now, now + 60}) {
    for (const char* volume : {"vorlet-alpha-data", "vorlet-alpha-files"}) {
      write_file(named / ("alpha-" + backup_stamp(minute)) / (std::string(volume) + ".tar"), "earlier copy\n");
    }
    ::chmod((named / ("alpha-" + backup_stamp(minute))).c_str(), 0700);
  }

  auto result = run(Line{"backup", "alpha", named.path().string()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "\"podman volume export vorlet-alpha-files\" failed (exit code 125).");
  const fs::path folder = made_folder(named.path(), stamp);
  ASSERT_FALSE(folder.empty());
  // The whole new copy took the place of the earlier one; the failed one left it as it was.
  EXPECT_EQ(read_file(folder / "vorlet-alpha-data.tar"), "tar of vorlet-alpha-data\n");
  EXPECT_EQ(read_file(folder / "vorlet-alpha-files.tar"), "earlier copy\n");
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"settings.env", "vorlet-alpha-data.tar", "vorlet-alpha-files.tar"}));
}

TEST_F(BackupTest, TheFolderAndTheCopiesAreTheOwnersOnly) {
  fake.answer_listing("podman", ListingStyle::podman_4, {});
  volume_exists("vorlet-alpha-data");
  volume_exists("vorlet-alpha-db");
  test::write_export_files(fake, "podman");
  TempDir named;
  const std::string stamp = stamp_now();
  // The usual umask, which leaves new files readable by every user.
  const mode_t umask_before = ::umask(022);
  auto result = run(Line{"backup", "alpha", (named / "new" / "backups").string()});
  ::umask(umask_before);
  ASSERT_TRUE(result.has_value()) << result.error();
  const fs::path folder = made_folder(named / "new" / "backups", stamp);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const char* file : {"vorlet-alpha-data.tar", "vorlet-alpha-db.tar", "settings.env"}) {
    EXPECT_EQ(mode_of(folder / file), 0600u) << file;
  }
}

// A folder of the backup's name that is there already may have been made by someone else,
// in a shared folder such as /tmp, to read the copies or to have them written into files
// of theirs. It is used only as a real folder of this user that no one else can open.
TEST_F(BackupTest, AnExistingFolderOfTheBackupsNameThatIsNotPrivateIsRefused) {
  fake.answer_listing("podman", ListingStyle::podman_4, alpha_containers("running"));
  volume_exists("vorlet-alpha-data");
  test::write_export_files(fake, "podman");
  TempDir elsewhere;
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const auto folder_with_mode = [](mode_t mode) {
    return [mode](const fs::path& folder) {
      fs::create_directory(folder);
      ::chmod(folder.c_str(), mode);
    };
  };
  std::vector<Case> cases = {
      {"a link to a private folder",
       [&elsewhere](const fs::path& folder) {
         const fs::path target = elsewhere / folder.filename().string();
         fs::create_directory(target);
         ::chmod(target.c_str(), 0700);
         fs::create_directory_symlink(target, folder);
       }},
      {"a folder others can open", folder_with_mode(0755)},
      {"a folder the group can open", folder_with_mode(0750)},
      {"a folder others can pass through", folder_with_mode(0701)},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's private folder", [](const fs::path& folder) {
                       fs::create_directory(folder);
                       ::chmod(folder.c_str(), 0700);
                       ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir named;
    // Whichever minute the backup lands in, its folder is there already.
    const std::int64_t now = seconds_now();
    const std::vector<fs::path> folders = {named / ("alpha-" + backup_stamp(now)),
                                           named / ("alpha-" + backup_stamp(now + 60))};
    for (const fs::path& folder : folders) c.make(folder);
    auto result = run(Line{"backup", "alpha", named.path().string()});
    ASSERT_FALSE(result.has_value());
    const auto refusal = [](const fs::path& folder) {
      return folder.string() +
             " is there already and is not a private folder of yours, so the backup is not written into it. Move "
             "it away, or name another folder: kuvo backup alpha <folder>";
    };
    EXPECT_TRUE(result.error() == refusal(folders[0]) || result.error() == refusal(folders[1])) << result.error();
    EXPECT_EQ(output(), "");
    for (const fs::path& folder : folders) EXPECT_EQ(names_in(folder), std::vector<std::string>{}) << folder;
  }
  // Nothing was stopped or copied.
  for (const std::string& call : call_lines(fake.calls("podman"))) {
    EXPECT_FALSE(call.starts_with("stop") || call.starts_with("volume export")) << call;
  }
}

volatile std::sig_atomic_t signal_taken = 0;
void take_signal(int signal) { signal_taken = signal; }

// A signal that arrives while a running app is copied ends the backup where it leaves
// nothing behind: no further copy begins, the unfinished one goes with the folder the
// backup made, the app runs again, and the signal is let through only once the caller has
// written the backup's sentence. Here the test takes it, as a program that handles the
// signal itself does; the command line ends by it (the end-to-end test).
TEST_F(BackupTest, AnInterruptedCopyIsRemovedAndTheAppStartedAgainBeforeTheSignalGoesThrough) {
  fake.keep_containers("podman", alpha_containers("running"));
  volume_exists("vorlet-alpha-data");
  volume_exists("vorlet-alpha-db");
  // The first export writes part of its copy, and a hang-up reaches this process (alone)
  // meanwhile; the export itself ends well.
  test::run_before_fake(fake, "podman",
                        "if [ \"$2\" = export ]; then printf 'part' > \"$5\"; kill -HUP $PPID; fi\n");
  struct sigaction taking {};
  taking.sa_handler = take_signal;
  sigemptyset(&taking.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, &taking, &before), 0);
  signal_taken = 0;
  TempDir named;
  const std::string stamp = stamp_now();

  auto result = run(Line{"backup", "alpha", named.path().string()});
  // Held until the caller has written the backup's sentence.
  const int held = signal_taken;
  let_held_interruptions_through();
  const int taken = signal_taken;
  ::sigaction(SIGHUP, &before, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "The backup of The alpha was interrupted and is not whole. Run it again: kuvo backup alpha");
  EXPECT_EQ(held, 0);
  EXPECT_EQ(taken, SIGHUP);
  EXPECT_TRUE(names_in(named.path()).empty());
  Calls calls = calls_without_random_names(fake.calls("podman"));
  ASSERT_GE(calls.size(), 9u);
  // The run's minute, or the next one when it crossed into it.
  const auto export_into = [&](const std::string& minute) {
    return "volume export vorlet-alpha-data -o " +
           (named / ("alpha-" + minute) / ".vorlet-alpha-data.tar.tmp-XXXXXX").string();
  };
  EXPECT_TRUE(calls.end()[-8] == export_into(stamp) || calls.end()[-8] == export_into(stamp_now()))
      << calls.end()[-8];
  calls.erase(calls.end() - 8);
  EXPECT_EQ((Calls(calls.end() - 8, calls.end())),
            (Calls{"stop vorlet-alpha-db", listing_call, listing_call, listing_call, "start vorlet-alpha-db",
                   listing_call, "start vorlet-alpha", listing_call}));
  EXPECT_TRUE(fs::exists(build_running_marker_path(data_folder, "alpha")));
}

// What a backup makes, a restore takes: an app whose start made only some of its volumes
// so far is backed up with those, and put back from them; the next start makes the rest.
TEST_F(BackupTest, ABackupOfAnAppWithAVolumeNotMadeYetIsRestored) {
  fake.answer_listing("podman", ListingStyle::podman_4, alpha_containers("exited"));
  volume_exists("vorlet-alpha-data");
  volume_exists("vorlet-alpha-db");
  test::write_export_files(fake, "podman");
  TempDir named;
  const std::string stamp = stamp_now();
  auto backed_up = run(Line{"backup", "alpha", named.path().string()});
  ASSERT_TRUE(backed_up.has_value()) << backed_up.error();
  const fs::path folder = made_folder(named.path(), stamp);
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"settings.env", "vorlet-alpha-data.tar", "vorlet-alpha-db.tar"}));

  // The data is gone from this computer, as after remove and "podman volume rm".
  fake.answer("podman", {"volume", "exists", "vorlet-alpha-data"}, FakeAnswer::exits(1));
  fake.answer("podman", {"volume", "exists", "vorlet-alpha-db"}, FakeAnswer::exits(1));
  fake.clear_calls();
  fs::remove_all(data_folder);
  auto restored = run(Line{"restore", "alpha", folder.string()});
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(output(),
            "Putting back vorlet-alpha-data ...\n"
            "vorlet-alpha-files has no copy in this backup, so the next start makes it empty.\n"
            "Putting back vorlet-alpha-db ...\n"
            "The alpha is restored. Start it: kuvo start alpha\n");
  EXPECT_EQ(call_lines(fake.calls("podman")),
            (Calls{listing_call, "volume exists vorlet-alpha-data", "volume exists vorlet-alpha-files",
                   "volume exists vorlet-alpha-db", "volume create vorlet-alpha-data",
                   "volume import vorlet-alpha-data " + (folder / "vorlet-alpha-data.tar").string(),
                   "volume create vorlet-alpha-db",
                   "volume import vorlet-alpha-db " + (folder / "vorlet-alpha-db.tar").string()}));
  EXPECT_EQ(read_file(build_settings_path(data_folder, "alpha")), alpha_settings);
}

TEST_F(BackupTest, Refusals) {
  fake.answer_listing("podman", ListingStyle::podman_4, alpha_containers("running"));
  TempDir named;
  write_file(named / "a-file", "x");
  struct Case {
    Line line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"backup"}, "Usage: kuvo backup <app>"},
      {{"backup", "gamma"}, "Unknown app \"gamma\". Choose: alpha, beta."},
      // An empty folder names none (not the working folder); it is asked for first.
      {{"backup", "alpha", ""}, "Usage: kuvo backup <app> [folder]"},
      {{"backup", "gamma", ""}, "Usage: kuvo backup <app> [folder]"},
      // No volume of alpha exists yet; beta declares none.
      {{"backup", "alpha", named.path().string()}, "The alpha has no data on this computer yet."},
      {{"backup", "beta"}, "The beta has no data on this computer yet."},
  };
  for (const Case& c : cases) {
    auto result = run(c.line);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(output(), "");
  }
  // No folder was made, and nothing was stopped.
  EXPECT_FALSE(fs::exists(data.path() / "Veltmar AI Kuvo backups"));
  EXPECT_EQ(std::distance(fs::directory_iterator(named.path()), fs::directory_iterator()), 1);
  for (const std::string& call : call_lines(fake.calls("podman"))) EXPECT_FALSE(call.starts_with("stop")) << call;
}

TEST_F(BackupTest, BackupAndRestoreNeedPodman) {
  fake.uninstall("podman");
  if (!fake.really_missing("podman")) GTEST_SKIP() << "a podman lies in one of the runner's fixed folders";
  fake.answer_listing("docker", ListingStyle::docker, {});
  for (const Line& line : {Line{"backup", "alpha"}, Line{"restore", "alpha", data.path().string()}}) {
    auto result = run(line);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Backups need Podman. Docker has no command to copy an app's data volumes.");
  }
  EXPECT_EQ(call_lines(fake.calls("docker")), (Calls{listing_call, listing_call}));
}

TEST_F(BackupTest, AFolderThatCannotBeMadeIsNamed) {
  fake.answer_listing("podman", ListingStyle::podman_4, {});
  volume_exists("vorlet-alpha-data");
  TempDir named;
  write_file(named / "not-a-folder", "x");
  const std::string stamp = stamp_now();
  auto result = run(Line{"backup", "alpha", (named / "not-a-folder").string()});
  ASSERT_FALSE(result.has_value());
  const std::string later = stamp_now();
  const std::string start = (named / "not-a-folder" / "alpha-").string();
  EXPECT_TRUE(result.error() == start + stamp + " could not be made: Not a directory (os error 20)" ||
              result.error() == start + later + " could not be made: Not a directory (os error 20)")
      << result.error();
}

TEST_F(BackupTest, AFailedStopEndsTheBackupBeforeAnyCopy) {
  fake.answer_listing("podman", ListingStyle::podman_4, alpha_containers("running"));
  volume_exists("vorlet-alpha-data");
  fake.answer("podman", {"stop", "vorlet-alpha-db"}, FakeAnswer::fails(125, "Error: cannot stop"));
  TempDir named;
  auto result = run(Line{"backup", "alpha", named.path().string()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "\"podman stop vorlet-alpha-db\" failed.\n    It said: Error: cannot stop");
  EXPECT_EQ(output(), "Stopping The alpha for the copy ...\n");
  Calls calls = call_lines(fake.calls("podman"));
  EXPECT_EQ(calls.back(), "stop vorlet-alpha-db");
  // The runtime's choice, and the look under the app's lock before the stop.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), listing_call), 2);
}

TEST_F(BackupTest, AFailedCopyStillStartsTheAppAgainAndLeavesNoFolder) {
  fake.keep_containers("podman", alpha_containers("running"));
  volume_exists("vorlet-alpha-data");
  volume_exists("vorlet-alpha-files");
  volume_exists("vorlet-alpha-db");
  fake.answer("podman", {"volume", "export", "vorlet-alpha-files"}, FakeAnswer::fails(125, "Error: disk full"));
  test::write_export_files(fake, "podman");
  TempDir named;

  auto result = run(Line{"backup", "alpha", named.path().string()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "\"podman volume export vorlet-alpha-files\" failed (exit code 125).");
  // The copy stopped at the failure; the app was started again all the same.
  Calls calls = call_lines(fake.calls("podman"));
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ((Calls(calls.end() - 4, calls.end())),
            (Calls{"start vorlet-alpha-db", listing_call, "start vorlet-alpha", listing_call}));
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("volume export"); }),
            2);
  EXPECT_NE(output().find("Copying vorlet-alpha-files ...\n"), std::string::npos);
  EXPECT_EQ(output().find("is backed up"), std::string::npos);
  // A backup that is not whole leaves no folder that a restore would take for one: the
  // folder it made goes with the whole copy and the cut-off file.
  EXPECT_TRUE(names_in(named.path()).empty());
}

TEST_F(BackupTest, AFailedRestartIsTheResult) {
  const FakeAnswer running = FakeAnswer::prints(test::listing_output(ListingStyle::podman_4, alpha_containers("running")));
  fake.answer_in_turn("podman", {"ps"}, {running, running, FakeAnswer::fails(125, "Error: gone away")});
  volume_exists("vorlet-alpha-data");
  TempDir named;
  auto result = run(Line{"backup", "alpha", named.path().string()});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("No usable container runtime was found.\n  Podman is installed but not "
                                         "running."))
      << result.error();
  EXPECT_EQ(output().find("is backed up"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// restore

class RestoreTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    fake.answer_listing("podman", ListingStyle::podman_4, {});
    backup = named.path() / "alpha-2026-03-09-1405";
    for (const char* volume : {"vorlet-alpha-data", "vorlet-alpha-files", "vorlet-alpha-db"}) {
      write_file(backup / (std::string(volume) + ".tar"), "tar\n");
    }
    write_file(backup / "settings.env", "# Settings of alpha\nVORLET_PORT=31001\nPASSWORD=backed-up\n");
  }

  TempDir named;
  fs::path backup;
};

TEST_F(RestoreTest, PutsEveryVolumeAndTheSettingsBack) {
  fs::remove_all(data_folder);
  auto result = run(Line{"restore", "alpha", backup.string(), "ignored"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(output(),
            "Putting back vorlet-alpha-data ...\n"
            "Putting back vorlet-alpha-files ...\n"
            "Putting back vorlet-alpha-db ...\n"
            "The alpha is restored. Start it: kuvo start alpha\n");
  const std::string folder = backup.string();
  EXPECT_EQ(call_lines(fake.calls("podman")), (Calls{
                                                  listing_call,
                                                  "volume exists vorlet-alpha-data",
                                                  "volume exists vorlet-alpha-files",
                                                  "volume exists vorlet-alpha-db",
                                                  "volume create vorlet-alpha-data",
                                                  "volume import vorlet-alpha-data " + folder + "/vorlet-alpha-data.tar",
                                                  "volume create vorlet-alpha-files",
                                                  "volume import vorlet-alpha-files " + folder + "/vorlet-alpha-files.tar",
                                                  "volume create vorlet-alpha-db",
                                                  "volume import vorlet-alpha-db " + folder + "/vorlet-alpha-db.tar",
                                              }));
  const fs::path settings = build_settings_path(data_folder, "alpha");
  EXPECT_EQ(read_file(settings), "# Settings of alpha\nVORLET_PORT=31001\nPASSWORD=backed-up\n");
  EXPECT_EQ(mode_of(settings), 0600u);
  // The app is not started.
  EXPECT_FALSE(fs::exists(build_running_marker_path(data_folder, "alpha")));
}

TEST_F(RestoreTest, AFolderThatBeginsWithADashReachesPodmanAsAPath) {
  fs::rename(backup, named / "-backup");
  test::WorkingFolder working(named.path());
  auto result = run(Line{"restore", "alpha", "-backup"});
  ASSERT_TRUE(result.has_value()) << result.error();
  Calls imports;
  for (const std::string& call : call_lines(fake.calls("podman"))) {
    if (call.starts_with("volume import")) imports.push_back(call);
  }
  EXPECT_EQ(imports, (Calls{"volume import vorlet-alpha-data ./-backup/vorlet-alpha-data.tar",
                            "volume import vorlet-alpha-files ./-backup/vorlet-alpha-files.tar",
                            "volume import vorlet-alpha-db ./-backup/vorlet-alpha-db.tar"}));
}

TEST_F(RestoreTest, TheSettingsFileIsReplacedOnlyWhenTheBackupHasOne) {
  auto result = run(Line{"restore", "alpha", backup.string()});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(build_settings_path(data_folder, "alpha")),
            "# Settings of alpha\nVORLET_PORT=31001\nPASSWORD=backed-up\n");

  write_file(build_settings_path(data_folder, "alpha"), alpha_settings);
  fs::remove(backup / "settings.env");
  result = run(Line{"restore", "alpha", backup.string()});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_file(build_settings_path(data_folder, "alpha")), alpha_settings);
}

TEST_F(RestoreTest, Refusals) {
  write_file(build_settings_path(data_folder, "alpha"), alpha_settings);
  // Settings, but no copy of any volume of the app.
  for (const std::string& volume : app_data_volumes(apps()[0])) fs::remove(backup / (volume + ".tar"));
  struct Case {
    Line line;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The folder is asked for before the app is looked up.
      {{"restore"}, "Usage: kuvo restore <app> <folder>"},
      {{"restore", "alpha"}, "Usage: kuvo restore <app> <folder>"},
      {{"restore", "gamma"}, "Usage: kuvo restore <app> <folder>"},
      {{"restore", "alpha", ""}, "Usage: kuvo restore <app> <folder>"},
      {{"restore", "gamma", ""}, "Usage: kuvo restore <app> <folder>"},
      {{"restore", "gamma", backup.string()}, "Unknown app \"gamma\". Choose: alpha, beta."},
      {{"restore", "alpha", backup.string()},
       backup.string() + " is not a backup of The alpha: vorlet-alpha-data.tar, vorlet-alpha-files.tar, "
                         "vorlet-alpha-db.tar is missing."},
      {{"restore", "alpha", "no/such/folder"},
       "no/such/folder is not a backup of The alpha: vorlet-alpha-data.tar, vorlet-alpha-files.tar, "
       "vorlet-alpha-db.tar is missing."},
  };
  for (const Case& c : cases) {
    auto result = run(c.line);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(output(), "");
  }
  for (const std::string& call : call_lines(fake.calls("podman"))) EXPECT_EQ(call, listing_call);
  EXPECT_EQ(read_file(build_settings_path(data_folder, "alpha")), alpha_settings);
}

// A backup folder is read without following links: a settings.env that leads to another
// app's settings, or a copy that leads to a file of the system, would put that file's
// content into this app. A pipe or a folder in a file's place is refused as well, all
// before anything is changed.
TEST_F(RestoreTest, EntriesThatAreNotRegularFilesAreRefusedBeforeAnythingIsChanged) {
  write_file(build_settings_path(data_folder, "alpha"), alpha_settings);
  write_file(build_settings_path(data_folder, "beta"), "# Settings of beta\nPASSWORD=beta-secret\n");
  write_file(named / "elsewhere.tar", "tar\n");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const auto link_to = [](const fs::path& target) {
    return [target](const fs::path& entry) { fs::create_symlink(target, entry); };
  };
  const auto pipe = [](const fs::path& entry) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); };
  const auto folder = [](const fs::path& entry) { fs::create_directory(entry); };
  const std::vector<Case> cases = {
      {"settings.env", link_to(build_settings_path(data_folder, "beta"))},
      {"settings.env", pipe},
      {"settings.env", folder},
      {"vorlet-alpha-db.tar", link_to(named / "elsewhere.tar")},
      {"vorlet-alpha-data.tar", pipe},
      {"vorlet-alpha-files.tar", folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path entry = backup / c.name;
    fs::rename(entry, named / "kept");
    c.make(entry);
    auto result = run(Line{"restore", "alpha", backup.string()});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), backup.string() + " is not a backup of The alpha: " + c.name +
                                  " is not a regular file. Put the backup's own files in the folder, not links to "
                                  "them, and restore again.");
    EXPECT_EQ(output(), "");
    fs::remove(entry);
    fs::rename(named / "kept", entry);
  }
  for (const std::string& call : call_lines(fake.calls("podman"))) EXPECT_EQ(call, listing_call);
  EXPECT_EQ(read_file(build_settings_path(data_folder, "alpha")), alpha_settings);
}

TEST_F(RestoreTest, ABackupFolderThatIsALinkIsRefused) {
  fs::create_directory_symlink(backup, named / "latest");
  for (const std::string& typed : {(named / "latest").string(), (named / "latest").string() + "/"}) {
    auto result = run(Line{"restore", "alpha", typed});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), typed + " is a link, and a backup is read only from a folder itself. Name the folder "
                                      "it leads to: kuvo restore alpha <folder>");
  }
  for (const std::string& call : call_lines(fake.calls("podman"))) EXPECT_EQ(call, listing_call);
}

// Podman opens a copy by its name, a moment after the check: a copy swapped for a link
// meanwhile is refused before Podman reads it.
TEST_F(RestoreTest, ACopySwappedForALinkAfterTheCheckIsNotImported) {
  write_file(named / "elsewhere.tar", "tar\n");
  const fs::path copy = backup / "vorlet-alpha-files.tar";
  fake.link_tool("rm");
  fake.link_tool("ln");
  test::run_before_fake(fake, "podman",
                        "if [ \"$2 $3\" = 'create vorlet-alpha-files' ]; then\n"
                        "  rm '" + copy.string() + "'; ln -s '" + (named / "elsewhere.tar").string() + "' '" +
                            copy.string() + "'\n"
                        "fi\n");
  auto result = run(Line{"restore", "alpha", backup.string()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), backup.string() + " is not a backup of The alpha: vorlet-alpha-files.tar is not a regular "
                                              "file. Put the backup's own files in the folder, not links to them, and "
                                              "restore again.");
  Calls calls = call_lines(fake.calls("podman"));
  EXPECT_EQ(calls.back(), "volume create vorlet-alpha-files");
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("volume import"); }),
            1);
}

TEST_F(RestoreTest, AnAppThatStillHasDataIsRefusedAndNothingIsWrittenOver) {
  volume_exists("vorlet-alpha-files");
  volume_exists("vorlet-alpha-db");
  auto result = run(Line{"restore", "alpha", backup.string()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "The alpha still has data on this computer, in vorlet-alpha-files. A backup goes back only into an app "
            "without data, so nothing is written over. To replace the data: kuvo remove alpha, then \"podman volume "
            "rm vorlet-alpha-data vorlet-alpha-files vorlet-alpha-db\", then restore again.");
  EXPECT_EQ(output(), "");
  EXPECT_EQ(call_lines(fake.calls("podman")),
            (Calls{listing_call, "volume exists vorlet-alpha-data", "volume exists vorlet-alpha-files"}));
  EXPECT_EQ(read_file(build_settings_path(data_folder, "alpha")), alpha_settings);
}

TEST_F(RestoreTest, TheFirstFailureEndsTheRestore) {
  struct Case {
    std::vector<std::string> prefix;
    std::string error;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"volume", "create", "vorlet-alpha-files"},
       "\"podman volume create vorlet-alpha-files\" failed.\n    It said: Error: no space",
       "Putting back vorlet-alpha-data ...\nPutting back vorlet-alpha-files ...\n"},
      {{"volume", "import", "vorlet-alpha-data"}, "\"podman volume import vorlet-alpha-data\" failed (exit code 125).",
       "Putting back vorlet-alpha-data ...\n"},
  };
  for (const Case& c : cases) {
    fake.clear_calls();
    fake.answer("podman", c.prefix, FakeAnswer::fails(125, "Error: no space"));
    auto result = run(Line{"restore", "alpha", backup.string()});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(output(), c.output);
    EXPECT_TRUE(call_lines(fake.calls("podman")).back().starts_with(c.prefix[0] + " " + c.prefix[1] + " " + c.prefix[2]));
    // The settings are put back only after every volume.
    EXPECT_EQ(read_file(build_settings_path(data_folder, "alpha")), alpha_settings);
    fake.answer("podman", c.prefix, FakeAnswer::exits(0));
  }
}

TEST_F(RestoreTest, SettingsThatCannotBePutBackAreNamed) {
  // The app's folder is a file: the folder for the settings cannot be made.
  fs::remove_all(data_folder / "apps" / "alpha");
  write_file(data_folder / "apps" / "alpha", "not a folder");
  auto result = run(Line{"restore", "alpha", backup.string()});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("The settings could not be put back: ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(" (os error 17)") || result.error().ends_with(" (os error 20)"))
      << result.error();
}

}  // namespace
}  // namespace kuvo
