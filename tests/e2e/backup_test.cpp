// backup, remove and restore as a user runs them, against the real Podman of this
// machine: an added app with a helper, three data volumes and a secret, made from the
// test image in the local registry. Every container, volume and network is named after
// this process, and removed again at the end. (logs and doctor, which hold for Docker
// too, have a file of their own.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kuvo/app_maintenance.hpp"
#include "kuvo/http.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/runner.hpp"
#include "kuvo/runtime.hpp"
#include "kuvo_process.hpp"
#include "podman_env.hpp"
#include "podman_helpers.hpp"
#include "race_rounds.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

using kuvo::test::free_port;
using kuvo::test::KuvoRun;
using kuvo::test::mode_of;
using kuvo::test::names_in;
using kuvo::test::read_file;
using kuvo::test::run_kuvo;
using kuvo::test::ScopedEnv;
using kuvo::test::TempDir;
using kuvo::test::WorkingFolder;
using kuvo::test::write_file;

// An app whose own container says a line and serves the test page, with a helper "db"
// that says two lines and waits; each keeps data in volumes of its own.
std::string recipe_text(const std::string& id, std::uint16_t port) {
  return "name: vorlet-" + id +
         "\n"
         "services:\n"
         "  " + id + ":\n"
         "    image: " + kuvo::test::kTestImage + "\n"
         "    command:\n"
         "      - sh\n"
         "      - -c\n"
         "      - \"echo app-started; exec httpd -f -p 8080 -h /www\"\n"
         "    ports:\n"
         "      - \"127.0.0.1:${VORLET_PORT}:8080\"\n"
         "    environment:\n"
         "      PASSWORD: \"${PASSWORD}\"\n"
         "    volumes:\n"
         "      - data:/data\n"
         "      - files:/files\n"
         "    depends_on:\n"
         "      - db\n"
         "  db:\n"
         "    image: " + kuvo::test::kTestImage + "\n"
         "    command:\n"
         "      - sh\n"
         "      - -c\n"
         "      - \"echo helper-line-one; echo helper-line-two; exec sleep 100000\"\n"
         "    volumes:\n"
         "      - db:/db\n"
         "volumes:\n"
         "  data:\n"
         "    name: vorlet-" + id + "-data\n"
         "  files:\n"
         "    name: vorlet-" + id + "-files\n"
         "  db:\n"
         "    name: vorlet-" + id + "-db\n"
         "x-kuvo:\n"
         "  format: 2\n"
         "  id: " + id + "\n"
         "  name: Backup test\n"
         "  category: Test\n"
         "  summary: \"Made by the backup test.\"\n"
         "  port: " + std::to_string(port) + "\n"
         "  ready: /health\n"
         "  secrets:\n"
         "    PASSWORD: 24\n";
}

class RealPodmanBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    KUVO_REQUIRE_PODMAN_E2E();
    port = free_port();
    ASSERT_NE(port, 0);
    kuvo::test::write_recipe(home.path(), id, recipe_text(id, port));
  }

  void TearDown() override {
    kuvo::test::remove_from_podman(runner, {"vorlet-" + id, "vorlet-" + id + "-db"}, volumes(),
                                   kuvo::test::app_network_names(id));
  }

  std::vector<std::string> volumes() const {
    return {"vorlet-" + id + "-data", "vorlet-" + id + "-files", "vorlet-" + id + "-db"};
  }

  void podman(const std::vector<std::string>& args) {
    auto done = kuvo::run_runtime_command(runner, "podman", args);
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // Copies a file out of a container (running or not) byte for byte.
  std::string copy_out(const std::string& container, const std::string& path) {
    const fs::path target = scratch / ("out-" + std::to_string(copies++));
    auto done = kuvo::run_runtime_command(runner, "podman", {"cp", container + ":" + path, target.string()});
    EXPECT_TRUE(done.has_value()) << done.error();
    return done ? read_file(target) : std::string();
  }

  bool volume_exists(const std::string& volume) {
    return kuvo::run_runtime_command(runner, "podman", kuvo::runtime_args::volume_exists(volume)).has_value();
  }

  std::string settings_path() const { return (home / ("apps/" + id + "/.env")).string(); }

  const std::string id = "e2e-backup-" + std::to_string(::getpid());
  std::uint16_t port = 0;
  kuvo::ProgramRunner runner{true};
  TempDir home;
  TempDir scratch;
  int copies = 0;
  ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
};

TEST_F(RealPodmanBackup, BackupRemoveRestoreStartGivesBackTheDataAndTheSecrets) {
  KuvoRun started = run_kuvo({"start", id});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const std::string settings_before = read_file(settings_path());
  ASSERT_NE(settings_before.find("\nPASSWORD="), std::string::npos) << settings_before;

  // Data in two volumes of the app and in the helper's: random bytes and a text.
  podman({"exec", "vorlet-" + id, "sh", "-c",
          "head -c 300000 /dev/urandom > /data/blob && echo 'a note' > /files/note.txt"});
  podman({"exec", "vorlet-" + id + "-db", "sh", "-c", "head -c 5000 /dev/urandom > /db/table"});
  const std::string blob = copy_out("vorlet-" + id, "/data/blob");
  const std::string table = copy_out("vorlet-" + id + "-db", "/db/table");
  ASSERT_EQ(blob.size(), 300000u);
  ASSERT_EQ(table.size(), 5000u);

  // Backup of the running app.
  const fs::path backups = scratch / "my backups";
  const auto now = [] {
    return kuvo::backup_stamp(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
  };
  const std::string stamp_before = now();
  KuvoRun backup = run_kuvo({"backup", id, backups.string()});
  const std::string stamp_after = now();
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  fs::path folder = backups / (id + "-" + stamp_before);
  if (!fs::is_directory(folder)) folder = backups / (id + "-" + stamp_after);
  ASSERT_TRUE(fs::is_directory(folder)) << backup.out;
  EXPECT_TRUE(backup.out.starts_with("Stopping Backup test for the copy ...\n"
                                     "Copying vorlet-" + id + "-data ...\n"
                                     "Copying vorlet-" + id + "-files ...\n"
                                     "Copying vorlet-" + id + "-db ...\n"))
      << backup.out;
  EXPECT_TRUE(backup.out.ends_with("Backup test is ready: http://127.0.0.1:" + std::to_string(port) +
                                   "/\nBackup test is backed up in " + folder.string() +
                                   ". Keep the whole folder: it holds the app's data and its passwords.\n"))
      << backup.out;
  const std::vector<std::string> files = names_in(folder);
  EXPECT_EQ(files, (std::vector<std::string>{"settings.env", "volumes.txt", "vorlet-" + id + "-data.tar",
                                             "vorlet-" + id + "-db.tar", "vorlet-" + id + "-files.tar"}));
  EXPECT_EQ(read_file(folder / "settings.env"), settings_before);
  // Started again, and it answers.
  EXPECT_EQ(kuvo::probe_http(port, "/health"), std::optional<std::uint16_t>(200));

  // A restore into the app that still has its data is refused, and writes nothing.
  KuvoRun refused = run_kuvo({"restore", id, folder.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "kuvo: Backup test still has data on this computer, in vorlet-" + id +
                             "-data. A backup goes back only into an app without data, so nothing is written over. To "
                             "replace the data: kuvo remove " + id + ", then \"podman volume rm vorlet-" + id +
                             "-data vorlet-" + id + "-files vorlet-" + id + "-db\", then restore again.\n");

  // Remove the app and its data, as the sentence says.
  KuvoRun removed = run_kuvo({"remove", id});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Backup test is removed. Its data volumes and settings are kept.\n");
  for (const std::string& volume : volumes()) {
    EXPECT_TRUE(volume_exists(volume)) << volume;
    podman({"volume", "rm", volume});
  }
  // Settings with other secrets, which the restore replaces.
  write_file(settings_path(), "# Settings\nVORLET_PORT=" + std::to_string(port) + "\nPASSWORD=not-the-old-one\n");

  // A folder without any volume file of the app is not a backup of it.
  const fs::path partial = scratch / "partial";
  fs::create_directories(partial);
  fs::copy_file(folder / "settings.env", partial / "settings.env");
  KuvoRun not_a_backup = run_kuvo({"restore", id, partial.string()});
  EXPECT_EQ(not_a_backup.status, 1);
  EXPECT_EQ(not_a_backup.err, "kuvo: " + partial.string() + " is not a backup of Backup test: vorlet-" + id +
                                  "-data.tar, vorlet-" + id + "-files.tar, vorlet-" + id + "-db.tar is missing.\n");
  for (const std::string& volume : volumes()) EXPECT_FALSE(volume_exists(volume)) << volume;

  KuvoRun restored = run_kuvo({"restore", id, folder.string()});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(restored.out, "Putting back vorlet-" + id + "-data ...\nPutting back vorlet-" + id +
                              "-files ...\nPutting back vorlet-" + id + "-db ...\nBackup test is restored. Start it: "
                              "kuvo start " + id + "\n");
  EXPECT_EQ(read_file(settings_path()), settings_before);

  KuvoRun again = run_kuvo({"start", id});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(copy_out("vorlet-" + id, "/data/blob"), blob);
  EXPECT_EQ(copy_out("vorlet-" + id, "/files/note.txt"), "a note\n");
  EXPECT_EQ(copy_out("vorlet-" + id + "-db", "/db/table"), table);
  // The start kept the restored secrets, and the app was given them.
  EXPECT_EQ(read_file(settings_path()), settings_before);
  auto password = runner.run_program("podman", {"exec", "vorlet-" + id, "sh", "-c", "echo \"$PASSWORD\""}, 30);
  ASSERT_TRUE(password.has_value());
  const std::size_t at = settings_before.find("\nPASSWORD=") + 10;
  EXPECT_EQ(password->output, settings_before.substr(at, settings_before.find('\n', at) - at) + "\n");
}

TEST_F(RealPodmanBackup, AFolderThatBeginsWithADashIsAFolderToPodmanAndTheBackupIsPrivate) {
  KuvoRun started = run_kuvo({"start", id});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  podman({"exec", "vorlet-" + id, "sh", "-c", "echo 'kept' > /data/note.txt"});

  // Named relative to the working folder, as a user in that folder types them.
  WorkingFolder working(scratch.path());
  const mode_t umask_before = ::umask(022);
  KuvoRun backup = run_kuvo({"backup", id, "-backups"});
  ::umask(umask_before);
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  ASSERT_EQ(std::distance(fs::directory_iterator(scratch / "-backups"), fs::directory_iterator()), 1);
  const fs::path folder = fs::directory_iterator(scratch / "-backups")->path();
  EXPECT_EQ(mode_of(folder), 0700u);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files.push_back(entry.path().filename().string());
    EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"settings.env", "volumes.txt", "vorlet-" + id + "-data.tar",
                                             "vorlet-" + id + "-db.tar", "vorlet-" + id + "-files.tar"}));

  ASSERT_EQ(run_kuvo({"remove", id}).status, 0);
  for (const std::string& volume : volumes()) podman({"volume", "rm", volume});
  const std::string typed = "-backups/" + folder.filename().string();
  KuvoRun restored = run_kuvo({"restore", id, typed});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  KuvoRun again = run_kuvo({"start", id});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(copy_out("vorlet-" + id, "/data/note.txt"), "kept\n");
}

// Another user of a shared folder such as /tmp makes the backup's folder in advance, open
// to all, with links to files of theirs in place of the copies: the backup writes nothing
// there, and takes the next name for a folder of its own that no one else may open. A
// backup of an app one of whose volumes is not there yet is put back with the volumes it
// holds.
TEST_F(RealPodmanBackup, AnotherUsersFolderIsLeftAloneAndABackupWithoutOneVolumeIsRestored) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  KuvoRun started = run_kuvo({"start", id});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  podman({"exec", "vorlet-" + id, "sh", "-c", "echo 'kept' > /data/note.txt"});
  podman({"exec", "vorlet-" + id + "-db", "sh", "-c", "echo 'a table' > /db/table"});
  // Removed, and without its files volume, as if its first start had ended before it.
  ASSERT_EQ(run_kuvo({"remove", id}).status, 0);
  podman({"volume", "rm", "vorlet-" + id + "-files"});

  // A folder that every user may write to, as /tmp.
  fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path shared = scratch / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // The user nobody makes the backup's folder of this minute and of the next, open to all,
  // with links in place of the files a backup writes.
  const auto stamp = [](std::int64_t later) {
    return kuvo::backup_stamp(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        later);
  };
  const std::vector<fs::path> planted = {shared / (id + "-" + stamp(0)), shared / (id + "-" + stamp(60))};
  const std::vector<std::string> names = {"settings.env", "volumes.txt", "vorlet-" + id + "-data.tar",
                                          "vorlet-" + id + "-db.tar"};
  std::string script = "umask 0; set -e\n";
  for (const fs::path& folder : planted) {
    script += "mkdir -m 0777 '" + folder.string() + "'\n";
    for (const std::string& name : names) {
      script += "touch '" + (folder / ("theirs-" + name)).string() + "'; ln -s 'theirs-" + name + "' '" +
                (folder / name).string() + "'\n";
    }
  }
  auto made =
      runner.run_program("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script}, 30);
  ASSERT_TRUE(made.has_value() && made->exited_normally && made->code == 0) << (made ? made->error_output : "");
  std::vector<std::string> planted_names = names;
  for (const std::string& name : names) planted_names.push_back("theirs-" + name);
  std::sort(planted_names.begin(), planted_names.end());

  KuvoRun backup = run_kuvo({"backup", id, shared.string()});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  for (const fs::path& folder : planted) {
    EXPECT_EQ(names_in(folder), planted_names) << folder;
    for (const std::string& name : names) EXPECT_EQ(fs::file_size(folder / ("theirs-" + name)), 0u) << name;
  }
  fs::path folder = planted[0].string() + "-2";
  if (!fs::exists(folder)) folder = planted[1].string() + "-2";
  EXPECT_TRUE(backup.out.ends_with("Backup test is backed up in " + folder.string() +
                                   ". Keep the whole folder: it holds the app's data and its passwords.\n"))
      << backup.out;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"settings.env", "volumes.txt", "vorlet-" + id + "-data.tar",
                                                        "vorlet-" + id + "-db.tar"}));
  podman({"volume", "rm", "vorlet-" + id + "-data", "vorlet-" + id + "-db"});

  KuvoRun restored = run_kuvo({"restore", id, folder.string()});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(restored.out, "Putting back vorlet-" + id + "-data ...\nvorlet-" + id +
                              "-files has no copy in this backup, so the next start makes it empty.\nPutting back "
                              "vorlet-" + id + "-db ...\nBackup test is restored. Start it: kuvo start " + id + "\n");
  KuvoRun again = run_kuvo({"start", id});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(copy_out("vorlet-" + id, "/data/note.txt"), "kept\n");
  EXPECT_EQ(copy_out("vorlet-" + id + "-db", "/db/table"), "a table\n");
  EXPECT_TRUE(volume_exists("vorlet-" + id + "-files"));
}

// Ctrl-C (to kuvo and the programs it runs, as a terminal sends it) or a kill of kuvo alone
// while a running app is copied: the unfinished copy is removed, the app runs again, the
// backup says so, and kuvo ends as that signal ends a program.
TEST_F(RealPodmanBackup, AnInterruptedBackupRemovesItsCopyAndStartsTheAppAgain) {
  KuvoRun started = run_kuvo({"start", id});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  // Enough data that its copy takes a while.
  podman({"exec", "vorlet-" + id, "sh", "-c", "head -c 200000000 /dev/urandom > /data/blob"});

  const fs::path backups = scratch / "backups";
  // What lies in the hidden folder a backup is built in (and the folder itself) whose name
  // ends so.
  const auto temporary_files = [&backups](const std::string& of) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(backups, error), end; !error && it != end; it.increment(error)) {
      const std::string path = it->path().string();
      if (path.find(".tmp-") != std::string::npos && path.ends_with(of)) found.push_back(path);
    }
    return found;
  };
  struct Case {
    int signal;
    bool to_the_group;
  };
  for (const Case c : {Case{SIGINT, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(c.signal);
    const kuvo::test::StartedKuvo running =
        kuvo::test::start_kuvo({"backup", id, backups.string()}, {.own_process_group = true});
    // The copy of the first volume is under way once its temporary file is there.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (temporary_files("-data.tar").empty() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(temporary_files("-data.tar").empty());
    ::kill(c.to_the_group ? -running.pid : running.pid, c.signal);
    const KuvoRun ended = kuvo::test::finish_kuvo(running);

    EXPECT_EQ(ended.status, 128 + c.signal) << ended.out << ended.err;
    // Said before the signal ended it.
    EXPECT_EQ(ended.err, "kuvo: The backup of Backup test was interrupted and is not whole. Run it again: kuvo backup " +
                             id + "\n");
    EXPECT_TRUE(ended.out.starts_with("Stopping Backup test for the copy ...\nCopying vorlet-" + id + "-data ...\n"))
        << ended.out << ended.err;
    EXPECT_NE(ended.out.find("\nBackup test is ready"), std::string::npos) << ended.out << ended.err;
    EXPECT_EQ(temporary_files(""), std::vector<std::string>{});
    for (const std::string& container : {"vorlet-" + id, "vorlet-" + id + "-db"}) {
      auto state =
          runner.run_program("podman", {"container", "inspect", "--format", "{{.State.Status}}", container}, 30);
      ASSERT_TRUE(state.has_value());
      EXPECT_EQ(state->output, "running\n") << container;
    }
    EXPECT_EQ(kuvo::probe_http(port, "/health"), std::optional<std::uint16_t>(200));
  }
}

// A start during a restore, from the terminal or the tray's Open, is refused: the app never
// runs over the volumes being written, with secrets of its own that the restore then
// replaces. A restore that comes while a start is under way changes nothing.
TEST_F(RealPodmanBackup, AStartDuringARestoreIsRefusedAndARestoreDuringAStartChangesNothing) {
  KuvoRun started = run_kuvo({"start", id});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  // Enough data that its import takes a while.
  podman({"exec", "vorlet-" + id, "sh", "-c",
          "head -c 200000000 /dev/urandom > /data/blob && echo 'a note' > /files/note.txt"});
  const std::string settings_before = read_file(settings_path());
  const fs::path backups = scratch / "backups";
  ASSERT_EQ(run_kuvo({"backup", id, backups.string()}).status, 0);
  const fs::path folder = backups / names_in(backups).front();
  // The app and its data gone, as after remove and "podman volume rm" (a restored app has
  // no container to remove).
  const auto remove_all = [&] {
    (void)run_kuvo({"remove", id});
    for (const std::string& volume : volumes()) podman({"volume", "rm", "-f", volume});
  };
  remove_all();

  const std::string refused = "kuvo: Backup test is being restored right now, so it is not started over the data "
                              "being written. Start it once the restore has ended: kuvo start " + id + "\n";
  kuvo::test::Tally tally("real Podman: start during a restore");
  const int rounds = kuvo::test::rounds_or(2);
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) remove_all();
    write_file(settings_path(), "# Settings\nVORLET_PORT=" + std::to_string(port) + "\nPASSWORD=not-the-backups\n");
    const auto restore = kuvo::test::begin_program({"restore", id, folder.string()});
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!volume_exists("vorlet-" + id + "-data") && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<kuvo::test::Ended> ended(2);
    ended[1] = kuvo::test::run_to_end({"start", id});
    ended[0] = kuvo::test::end_of(restore);
    std::string why;
    if (ended[1].run.err != refused) why = "the start was not refused";
    if (why.empty() && ended[0].run.status != 0) why = "the restore failed";
    auto exists = runner.run_program("podman", {"container", "exists", "vorlet-" + id}, 30);
    if (why.empty() && exists && exists->exited_normally && exists->code == 0) why = "the app's container is there";
    if (why.empty() && read_file(settings_path()) != settings_before) why = "other settings";
    tally.round(why, ended);
  }
  EXPECT_EQ(tally.disagreeing(), 0);
  // The last restore is whole: the app starts with the backup's data and secrets.
  ASSERT_EQ(run_kuvo({"start", id}).status, 0);
  EXPECT_EQ(copy_out("vorlet-" + id, "/files/note.txt"), "a note\n");
  auto password = runner.run_program("podman", {"exec", "vorlet-" + id, "sh", "-c", "echo \"$PASSWORD\""}, 30);
  ASSERT_TRUE(password.has_value());
  EXPECT_NE(settings_before.find("\nPASSWORD=" + password->output), std::string::npos) << password->output;

  // A restore while a start is under way: refused, with nothing written.
  remove_all();
  fs::remove(settings_path());
  const auto start = kuvo::test::begin_program({"start", id});
  const auto start_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto starting = [&] {
    for (const std::string& name : names_in(home / "apps" / id)) {
      if (name.starts_with(".running.tmp-")) return true;
    }
    return false;
  };
  while (!starting() && std::chrono::steady_clock::now() < start_limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const KuvoRun during = kuvo::test::run_to_end({"restore", id, folder.string()}).run;
  ASSERT_EQ(kuvo::test::end_of(start).run.status, 0);
  EXPECT_EQ(during.status, 1);
  EXPECT_TRUE(during.err.starts_with("kuvo: Backup test is starting right now, so nothing is restored into it. ") ||
              during.err.starts_with("kuvo: Backup test still has data on this computer"))
      << during.err;
  EXPECT_NE(read_file(settings_path()), settings_before);
  EXPECT_FALSE(fs::exists(home / "apps" / id / "restoring"));
  auto note = runner.run_program("podman", {"exec", "vorlet-" + id, "test", "-e", "/files/note.txt"}, 30);
  ASSERT_TRUE(note.has_value());
  EXPECT_NE(note->code, 0);
}

// What a restore puts back, and the running marker a start makes or a stop deletes, are
// on the disk before the command says it is done: Podman's import does not flush the
// volumes, and a power loss must not bring back a stopped app.
TEST_F(RealPodmanBackup, RestoredVolumesAndTheMarkerReachTheDiskBeforeTheCommandEnds) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is missing: run scripts/install-deps.sh";
  // The calls of the program's first thread, with the paths of their descriptors.
  const auto traced = [this](const std::vector<std::string>& words, const std::string& calls) {
    const fs::path trace = scratch / "trace";
    std::vector<std::string> args = kuvo::test::strace_options();
    args.insert(args.end(), {"-y", "-s", "200", "-e", "trace=" + calls, "-o", trace.string(),
                             kuvo::test::race_program()});
    args.insert(args.end(), words.begin(), words.end());
    const KuvoRun run = kuvo::test::run_kuvo_at("/usr/bin/strace", args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> lines;
    std::istringstream text(read_file(trace));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  };
  // The index of the first line from `from` on that holds the text, or none.
  const auto find = [](const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return std::optional<std::size_t>(i);
    }
    return std::optional<std::size_t>();
  };
  const std::string app_folder = (home / "apps" / id).string();
  // The first fsync after the line that holds `done` flushes the app's folder.
  const auto flushed_after = [&](const std::vector<std::string>& lines, const std::string& done) {
    const auto at = find(lines, done);
    const auto flush = at ? find(lines, "fsync(", *at) : std::nullopt;
    return flush && lines[*flush].find("<" + app_folder + ">) = 0") != std::string::npos;
  };
  const std::string marker = "\"" + app_folder + "/running\") = 0";
  EXPECT_TRUE(flushed_after(traced({"start", id}, "rename,fsync"), marker));
  EXPECT_TRUE(flushed_after(traced({"stop", id}, "unlink,unlinkat,fsync"), marker));

  const fs::path backups = scratch / "backups";
  ASSERT_EQ(run_kuvo({"backup", id, backups.string()}).status, 0);
  ASSERT_EQ(run_kuvo({"remove", id}).status, 0);
  for (const std::string& volume : volumes()) podman({"volume", "rm", volume});
  const std::vector<std::string> restore =
      traced({"restore", id, (backups / names_in(backups).front()).string()}, "syncfs,write");
  const auto said = find(restore, "Backup test is restored.");
  ASSERT_TRUE(said.has_value());
  for (const std::string& volume : volumes()) {
    auto inspected = runner.run_program("podman", {"volume", "inspect", "--format", "{{.Mountpoint}}", volume}, 30);
    ASSERT_TRUE(inspected.has_value() && inspected->code == 0);
    std::string mount_point = inspected->output;
    while (!mount_point.empty() && mount_point.back() == '\n') mount_point.pop_back();
    const auto this_one = find(restore, "<" + mount_point + ">) = 0");
    ASSERT_TRUE(this_one.has_value()) << volume;
    EXPECT_NE(restore[*this_one].find("syncfs("), std::string::npos) << restore[*this_one];
    EXPECT_LT(*this_one, *said) << volume;
  }
}

TEST_F(RealPodmanBackup, BackupOfAnAppWithoutDataMakesNoFolder) {
  const fs::path backups = scratch / "backups";
  KuvoRun backup = run_kuvo({"backup", id, backups.string()});
  EXPECT_EQ(backup.status, 1);
  EXPECT_EQ(backup.out, "");
  EXPECT_EQ(backup.err, "kuvo: Backup test has no data on this computer yet.\n");
  EXPECT_FALSE(fs::exists(backups));
}

}  // namespace
