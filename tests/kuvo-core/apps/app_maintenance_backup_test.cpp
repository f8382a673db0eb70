// backup and restore against a fake Podman on PATH: the calls they make in order, the
// folder they write, what they say, and every refusal. The end-to-end test copies and puts
// back real volumes of real Podman.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_host.hpp"
#include "fake_runtime.hpp"
#include "kuvo/app_maintenance.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo/pull.hpp"
#include "apps/app_lock.hpp"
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

// The question for where a volume's files lie, which the restore flushes.
std::string mount_point_call(const std::string& volume) {
  return "volume inspect --format {{.Mountpoint}} " + volume;
}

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
    // Every volume's files lie in the test's folder, whose file system the restore flushes.
    fake.answer("podman", {"volume", "inspect"}, FakeAnswer::prints(data.path().string() + "\n"));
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

  // The hidden folder the backup in `folder` was built in, its six random characters as
  // "XXXXXX".
  static fs::path in_the_making(const fs::path& folder) {
    return folder.parent_path() / ("." + folder.filename().string() + ".tmp-XXXXXX");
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
  // The copies are written into a hidden folder beside the backup's, which takes the
  // backup's name once it is whole. The app is stopped on a listing read under its lock,
  // and started again as a start does.
  EXPECT_EQ(calls_without_random_names(fake.calls("podman")), (Calls{
                                                  listing_call,
                                                  "volume exists vorlet-alpha-data",
                                                  "volume exists vorlet-alpha-files",
                                                  "volume exists vorlet-alpha-db",
                                                  listing_call,
                                                  "stop vorlet-alpha",
                                                  "stop vorlet-alpha-db",
                                                  "volume export vorlet-alpha-data -o " +
                                                      (in_the_making(folder) / "vorlet-alpha-data.tar").string(),
                                                  "volume export vorlet-alpha-db -o " +
                                                      (in_the_making(folder) / "vorlet-alpha-db.tar").string(),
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

  // Exactly the existing volumes, the settings and the list of the volumes copied; nothing
  // is left beside the folder.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"settings.env", "volumes.txt", "vorlet-alpha-data.tar",
                                                        "vorlet-alpha-db.tar"}));
  EXPECT_EQ(names_in(named.path()), std::vector<std::string>{folder.filename().string()});
  EXPECT_EQ(read_file(folder / "volumes.txt"), "vorlet-alpha-data\nvorlet-alpha-db\n");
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
            "volume export vorlet-alpha-files -o " + (in_the_making(folder) / "vorlet-alpha-files.tar").string());
  // Without a settings file there is no settings.env, and nothing is said about it.
  EXPECT_FALSE(fs::exists(folder / "settings.env"));
  EXPECT_TRUE(fs::exists(folder / "vorlet-alpha-files.tar"));
  EXPECT_FALSE(fs::exists(build_running_marker_path(data_folder, "alpha")));
}

// Two backups in one minute: the second never changes the folder the first finished. One
// that fails leaves no folder at all, one that succeeds takes the next name.
TEST_F(BackupTest, ABackupOfTheSameMinuteNeverChangesAFinishedOne) {
  fake.answer_listing("podman", ListingStyle::podman_4, {});
  volume_exists("vorlet-alpha-data");
  volume_exists("vorlet-alpha-files");
  fake.answer("podman", {"volume", "export", "vorlet-alpha-files"}, FakeAnswer::fails(125, "Error: disk full"));
  test::write_export_files(fake, "podman");
  TempDir named;
  const std::string stamp = stamp_now();
  // An earlier backup of this minute (or the next, whichever the run lands in).
  const std::int64_t now = seconds_now();
  std::vector<fs::path> earlier;
  for (std::int64_t minute : {now, now + 60}) {
    earlier.push_back(named / ("alpha-" + backup_stamp(minute)));
    for (const char* volume : {"vorlet-alpha-data", "vorlet-alpha-files"}) {
      write_file(earlier.back() / (std::string(volume) + ".tar"), "earlier copy\n");
    }
    write_file(earlier.back() / "volumes.txt", "vorlet-alpha-data\nvorlet-alpha-files\n");
    ::chmod(earlier.back().c_str(), 0700);
  }
  const auto earlier_is_as_it_was = [&] {
    for (const fs::path& folder : earlier) {
      EXPECT_EQ(names_in(folder), (std::vector<std::string>{"volumes.txt", "vorlet-alpha-data.tar",
                                                            "vorlet-alpha-files.tar"}));
      EXPECT_EQ(read_file(folder / "vorlet-alpha-data.tar"), "earlier copy\n");
    }
  };

  auto failed = run(Line{"backup", "alpha", named.path().string()});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "\"podman volume export vorlet-alpha-files\" failed (exit code 125).");
  earlier_is_as_it_was();
  EXPECT_EQ(names_in(named.path()).size(), 2u);

  fake.answer("podman", {"volume", "export", "vorlet-alpha-files"}, FakeAnswer::exits(0));
  test::write_export_files(fake, "podman");
  auto result = run(Line{"backup", "alpha", named.path().string()});
  ASSERT_TRUE(result.has_value()) << result.error();
  earlier_is_as_it_was();
  fs::path second = named / ("alpha-" + stamp + "-2");
  if (!fs::exists(second)) second = named / ("alpha-" + stamp_now() + "-2");
  EXPECT_TRUE(output().ends_with(" is backed up in " + second.string() +
                                 ". Keep the whole folder: it holds the app's data and its passwords.\n"))
      << output();
  EXPECT_EQ(read_file(second / "vorlet-alpha-data.tar"), "tar of vorlet-alpha-data\n");
  EXPECT_EQ(names_in(named.path()).size(), 3u);
}

// What a backup that was killed left beside its place (a hidden folder, which may hold
// gigabytes) is removed by the next backup of the app; a backup of the app under way
// (which holds its folder) and other apps' folders are left alone.
TEST_F(BackupTest, TheNextBackupRemovesWhatAKilledOneLeft) {
  fake.answer_listing("podman", ListingStyle::podman_4, {});
  volume_exists("vorlet-alpha-data");
  test::write_export_files(fake, "podman");
  TempDir named;
  const std::vector<std::string> left = {".alpha-2026-03-09-1405.tmp-Ab12Cd", ".alpha-1999-12-31-2359.tmp-zZ09-_"};
  const std::vector<std::string> kept = {".alpha-2026-03-09-1406.tmp-Held01", ".alpha-x-2026-03-09-1405.tmp-Ab12Cd",
                                         ".alpha-2026-03-09-1405-2.tmp-Ab12Cd", ".beta-2026-03-09-1405.tmp-Ab12Cd",
                                         "alpha-2026-03-09-1405"};
  for (const std::string& name : left) write_file(named / name / "vorlet-alpha-data.tar", "cut off\n");
  for (const std::string& name : kept) write_file(named / name / "vorlet-alpha-data.tar", "kept\n");
  // The first is held, as the backup that builds it holds it.
  const int held = ::open((named / kept[0]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto result = run(Line{"backup", "alpha", named.path().string()});
  ASSERT_TRUE(result.has_value()) << result.error();
  std::vector<std::string> there = names_in(named.path());
  EXPECT_EQ(there.size(), kept.size() + 1) << testing::PrintToString(there);
  for (const std::string& name : kept) EXPECT_EQ(read_file(named / name / "vorlet-alpha-data.tar"), "kept\n");
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(named / name)) << name;
  ::close(held);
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
  for (const char* file : {"vorlet-alpha-data.tar", "vorlet-alpha-db.tar", "settings.env", "volumes.txt"}) {
    EXPECT_EQ(mode_of(folder / file), 0600u) << file;
  }
}

// A folder of the backup's name that is there already may have been made by someone else,
// in a shared folder such as /tmp, to read the copies or to have them written into files
// of theirs. Nothing is written into it: the backup is built in a private folder of its
// own, which takes the next name.
TEST_F(BackupTest, AnEntryOfTheBackupsNameThatIsThereAlreadyIsLeftAlone) {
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
      {"a file", [](const fs::path& folder) { write_file(folder, ""); }},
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
    ASSERT_TRUE(result.has_value()) << result.error();
    for (const fs::path& folder : folders) {
      if (fs::is_directory(folder)) {
        EXPECT_EQ(names_in(folder), std::vector<std::string>{}) << folder;
      }
    }
    fs::path made = folders[0].string() + "-2";
    if (!fs::exists(made)) made = folders[1].string() + "-2";
    EXPECT_TRUE(output().ends_with(" is backed up in " + made.string() +
                                   ". Keep the whole folder: it holds the app's data and its passwords.\n"))
        << output();
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_EQ(names_in(made), (std::vector<std::string>{"settings.env", "volumes.txt", "vorlet-alpha-data.tar"}));
  }
  EXPECT_EQ(names_in(elsewhere.path()).size(), 2u);
  for (const std::string& name : names_in(elsewhere.path())) EXPECT_TRUE(names_in(elsewhere / name).empty());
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
           (in_the_making(named / ("alpha-" + minute)) / "vorlet-alpha-data.tar").string();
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
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"settings.env", "volumes.txt", "vorlet-alpha-data.tar",
                                                        "vorlet-alpha-db.tar"}));
  // A copy that the list does not name is not the backup's: it is not put back.
  write_file(folder / "vorlet-alpha-files.tar", "put there by hand\n");

  // The app and its data are gone from this computer, as after remove and "podman volume rm".
  fake.answer_listing("podman", ListingStyle::podman_4, {});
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
            (Calls{listing_call, listing_call, "volume exists vorlet-alpha-data", "volume exists vorlet-alpha-files",
                   "volume exists vorlet-alpha-db", "volume create vorlet-alpha-data",
                   "volume import vorlet-alpha-data " + (folder / "vorlet-alpha-data.tar").string(),
                   "volume create vorlet-alpha-db",
                   "volume import vorlet-alpha-db " + (folder / "vorlet-alpha-db.tar").string(),
                   mount_point_call("vorlet-alpha-data"), mount_point_call("vorlet-alpha-db")}));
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

// The backup folder of the fixture is one that an older build made: a copy of each volume
// and the settings, without a list of the volumes.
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
  // The app's containers are looked for again under its lock; the volumes put back are
  // flushed where they lie.
  EXPECT_EQ(call_lines(fake.calls("podman")), (Calls{
                                                  listing_call,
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
                                                  mount_point_call("vorlet-alpha-data"),
                                                  mount_point_call("vorlet-alpha-files"),
                                                  mount_point_call("vorlet-alpha-db"),
                                              }));
  const fs::path settings = build_settings_path(data_folder, "alpha");
  EXPECT_EQ(read_file(settings), "# Settings of alpha\nVORLET_PORT=31001\nPASSWORD=backed-up\n");
  EXPECT_EQ(mode_of(settings), 0600u);
  // The app is not started, and the restore left neither its token nor its mark.
  EXPECT_EQ(names_in(data_folder / "apps" / "alpha"), std::vector<std::string>{".env"});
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
       "no/such/folder is not there. Name the folder of a backup of The alpha: kuvo restore alpha <folder>"},
      {{"restore", "alpha", (backup / "settings.env").string()},
       (backup / "settings.env").string() +
           " is not a folder. Name the folder of a backup of The alpha: kuvo restore alpha <folder>"},
      // beta keeps nothing in volumes, so no backup of it is ever made.
      {{"restore", "beta", backup.string()},
       "The beta keeps no data in volumes, so there is no backup of it to restore."},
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
  EXPECT_EQ(call_lines(fake.calls("podman")), (Calls{listing_call, listing_call, "volume exists vorlet-alpha-data",
                                                     "volume exists vorlet-alpha-files"}));
  EXPECT_EQ(read_file(build_settings_path(data_folder, "alpha")), alpha_settings);
  EXPECT_EQ(names_in(data_folder / "apps" / "alpha"), std::vector<std::string>{".env"});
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

// Settings that cannot be put back leave the restore not whole: its mark stays, and the
// app does not start until a restore has ended whole.
TEST_F(RestoreTest, SettingsThatCannotBePutBackAreNamed) {
  const fs::path settings = build_settings_path(data_folder, "alpha");
  fs::remove(settings);
  write_file(settings / "in-the-way", "");
  auto result = run(Line{"restore", "alpha", backup.string()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The settings could not be put back: Is a directory (os error 21)");
  EXPECT_EQ(read_file(data_folder / "apps" / "alpha" / "restoring"), backup.string());
}

// A restore leaves its token and its mark before it writes anything: every start is
// refused meanwhile (app_lock_test), a stop or a removal ends the restore, and what a
// restore cut short left is cleared by the next one, which ends whole.
TEST_F(RestoreTest, WhatARestoreLeavesWhileItWrites) {
  const fs::path app_folder = data_folder / "apps" / "alpha";
  const fs::path seen = named / "seen";
  fake.link_tool("ls");
  fake.link_tool("rm");
  // At the first import, what the app's folder holds; with "stop" in the file "act", the
  // restore's token goes, as a stop takes it.
  test::run_before_fake(fake, "podman",
                        "if [ \"$2\" = import ] && [ ! -e '" + seen.string() + "' ]; then\n"
                        "  ls -A '" + app_folder.string() + "' > '" + seen.string() + "'\n"
                        "  [ -e '" + (named / "act").string() + "' ] && rm '" + app_folder.string() +
                            "'/.restore.tmp-*\n"
                        "fi\n");
  write_file(named / "act", "stop");
  auto stopped = run(Line{"restore", "alpha", backup.string()});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "The alpha was stopped or removed during the restore, so the restore ends here, before "
                             "it was whole. To restore it: kuvo restore alpha " + backup.string());
  std::vector<std::string> during;
  std::istringstream listed(read_file(seen));
  for (std::string line; std::getline(listed, line);) during.push_back(line);
  ASSERT_EQ(during.size(), 3u) << read_file(seen);
  EXPECT_EQ(during[0], ".env");
  EXPECT_EQ(without_random_name(during[1]), ".restore.tmp-XXXXXX");
  EXPECT_EQ(during[2], "restoring");
  // The first volume was put back; nothing more was changed.
  Calls calls = call_lines(fake.calls("podman"));
  EXPECT_EQ(calls.back(), "volume import vorlet-alpha-data " + backup.string() + "/vorlet-alpha-data.tar");
  EXPECT_EQ(read_file(build_settings_path(data_folder, "alpha")), alpha_settings);
  EXPECT_EQ(read_file(app_folder / "restoring"), backup.string());

  // Run again: the volume the cut restore put back is cleared first.
  fs::remove(seen);
  fs::remove(named / "act");
  volume_exists("vorlet-alpha-data");
  fake.clear_calls();
  auto again = run(Line{"restore", "alpha", backup.string()});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(output().starts_with("Clearing vorlet-alpha-data, which a restore that was cut short left half "
                                   "written ...\nPutting back vorlet-alpha-data ...\n"))
      << output();
  calls = call_lines(fake.calls("podman"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "volume rm -f vorlet-alpha-data"), 1);
  EXPECT_EQ(read_file(build_settings_path(data_folder, "alpha")),
            "# Settings of alpha\nVORLET_PORT=31001\nPASSWORD=backed-up\n");
  EXPECT_EQ(names_in(app_folder), std::vector<std::string>{".env"});
}

// A restore goes only into an app without containers and without a command under way:
// decided under the app's lock, before anything is changed.
TEST_F(RestoreTest, ARestoreIsRefusedWhileTheAppIsInstalledOrBusy) {
  const std::string hint = "A backup goes back only into an app without data. To replace the data: kuvo remove "
                           "alpha, then \"podman volume rm vorlet-alpha-data vorlet-alpha-files vorlet-alpha-db\", "
                           "then restore again.";
  struct Case {
    std::optional<TokenKind> under_way;
    std::vector<FakeContainer> containers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {TokenKind::start, {}, "The alpha is starting right now, so nothing is restored into it. " + hint},
      {TokenKind::backup, {}, "The alpha is being backed up right now, so nothing is restored into it. " + hint},
      {TokenKind::restore, {},
       "The alpha is being restored already. Wait until that restore has ended, then start it: kuvo start alpha"},
      {std::nullopt, alpha_containers("exited"), "The alpha is installed, so nothing is restored into it. " + hint},
  };
  for (const Case& c : cases) {
    fake.answer_listing("podman", ListingStyle::podman_4, c.containers);
    fake.clear_calls();
    std::optional<AppToken> token;
    if (c.under_way) token.emplace(*AppToken::make(*AppLock::take(data_folder, "alpha", true), *c.under_way));
    auto result = run(Line{"restore", "alpha", backup.string()});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    for (const std::string& call : call_lines(fake.calls("podman"))) {
      EXPECT_TRUE(call == listing_call || call.starts_with("volume exists")) << call;
    }
    token.reset();
    EXPECT_EQ(names_in(data_folder / "apps" / "alpha"), std::vector<std::string>{".env"});
  }
}

// A backup that is not whole is refused before anything is changed: one an older build
// left when it was killed while it copied (a hidden, unfinished copy beside the others),
// the hidden folder a backup of this build was being built in, and a folder without a
// copy that its list names.
TEST_F(RestoreTest, ABackupThatIsNotWholeIsRefused) {
  const fs::path making = named / ".alpha-2026-03-09-1405.tmp-Ab12Cd";
  struct Case {
    fs::path folder;
    std::function<void()> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {backup, [&] { fs::rename(backup / "vorlet-alpha-db.tar", backup / ".vorlet-alpha-db.tar.tmp-Ab12Cd"); },
       "vorlet-alpha-db.tar was still being written when the backup was cut off"},
      {backup, [&] { fs::rename(backup / "settings.env", backup / ".settings.env.tmp-Ab12Cd"); },
       "settings.env was still being written when the backup was cut off"},
      {making, [&] { fs::copy(backup, making); }, "it was cut off before it was whole"},
      {backup,
       [&] {
         fs::remove(backup / "vorlet-alpha-files.tar");
         write_file(backup / "volumes.txt", "vorlet-alpha-data\nvorlet-alpha-files\n");
       },
       "vorlet-alpha-files.tar is missing"},
  };
  for (const Case& c : cases) {
    TempDir kept;
    fs::copy(backup, kept / "copy");
    c.make();
    auto result = run(Line{"restore", "alpha", c.folder.string()});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.folder.string() + " is not a whole backup of The alpha: " + c.why +
                                  ". Nothing was restored. Restore another backup: kuvo restore alpha <folder>");
    fs::remove_all(backup);
    fs::copy(kept / "copy", backup);
  }
  for (const std::string& call : call_lines(fake.calls("podman"))) EXPECT_EQ(call, listing_call);
  EXPECT_EQ(read_file(build_settings_path(data_folder, "alpha")), alpha_settings);
}

// In Podman's machine the volumes lie on the machine's disk, which is flushed there.
TEST_F(RestoreTest, InPodmansMachineTheMachinesDiskIsFlushed) {
  TestHost& made = new_host(data_folder, apps());
  made.os_word = "macos";
  Host host = made.host();
  auto result = run_command(host, Line{"restore", "alpha", backup.string()});
  ASSERT_TRUE(result.has_value()) << result.error();
  Calls calls = call_lines(fake.calls("podman"));
  EXPECT_EQ(calls.back(), "machine ssh sync");
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("volume inspect"); }),
            0);
}

}  // namespace
}  // namespace kuvo
