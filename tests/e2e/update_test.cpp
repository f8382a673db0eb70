// The self-update against a local web server: a real latest-version list, a real archive
// made with tar, real curl and tar, and a copy of the built program that gets replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"
#include "test_support.hpp"
#include "kuvo/host.hpp"
#include "kuvo/sha256.hpp"
#include "kuvo/update.hpp"

namespace {

namespace fs = std::filesystem;
using kuvo::test::HttpReply;
using kuvo::test::HttpServer;
using kuvo::test::read_file;

// Platform word passed to update_command; publish writes the entry this test expects to be taken
// under it, after a macos-arm64 entry that must be skipped.
const std::string platform = "linux-x86_64";

// Sets the mode after writing, so the file ends with exactly the given permission bits, for
// example 0755 for programs that tar must pack as executable.
void write_bytes(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  kuvo::test::write_file(path, bytes);
  fs::permissions(path, mode);
}

// Wraps a path in single quotes so that std::system's shell passes each temporary path to tar or
// grep as one word, even with spaces in it.
std::string quoted(const fs::path& path) { return std::string("'").append(path.string()).append("'"); }

// The files of one archive: name inside the archive's folder -> content.
using ArchiveFiles = std::vector<std::pair<std::string, std::string>>;

// The new programs are small shell scripts that print a known line, so a test can run the
// installed file and grep its output to see it is whole.
const std::string new_kuvo = "#!/bin/sh\necho 'kuvo 0.3.0'\n";
const std::string new_tray = "#!/bin/sh\necho 'kuvo-tray 0.3.0'\n";
const std::string new_readme = "Kuvo 0.3.0\n";

// Each test gets a fresh temporary root, its own local HTTP server, and an environment variable
// pointing the list address at that server. The test also gets copies of the program to replace.
class Update : public ::testing::Test {
 protected:
  // The old "kuvo" is a copy of the built binary, so old_kuvo_ holds a real program whose bytes
  // and size the tests compare against. data_ is only named here: its "update" folder comes from
  // the code under test or from a test itself.
  void SetUp() override {
    data_ = root_ / "data";
    programs_ = root_ / "programs";
    fs::create_directories(programs_);
    fs::copy_file(KUVO_BINARY, programs_ / "kuvo");
    old_kuvo_ = read_file(programs_ / "kuvo");
    write_bytes(programs_ / "kuvo-tray", "old tray", fs::perms(0755));
    write_bytes(programs_ / "README.txt", "old readme");
  }

  // Makes a .tar.gz with `tar` holding one folder with the given files.
  std::string make_archive(const std::string& name, const ArchiveFiles& files) {
    // A staging folder per archive name keeps two archives of one test, such as "k.tar.gz" and
    // "other.tar.gz", from sharing files. Every archive holds the one top folder "kuvo-0.3.0".
    const fs::path staging = root_ / ("staging-" + name);
    const fs::path folder = staging / "kuvo-0.3.0";
    fs::create_directories(folder);
    for (const auto& [file, content] : files) write_bytes(folder / file, content, fs::perms(0755));
    // The archive stays on disk at root_/name, where later tests copy it from instead of using the
    // returned bytes.
    const fs::path archive = root_ / name;
    const std::string command = "tar -czf " + quoted(archive) + " -C " + quoted(staging) +
                                " kuvo-0.3.0";
    // EXPECT rather than ASSERT: gtest's ASSERT macros return void, which this string-returning
    // helper cannot do.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(archive);
  }

  // Serves the archive under /downloads/<name> and a list naming it for this platform,
  // after a Mac entry that must never be taken here.
  void publish(const std::string& name, const std::string& archive,
               std::optional<std::string> listed_size = std::nullopt,
               std::optional<std::string> listed_sha = std::nullopt,
               const std::string& listed_version = "0.3.0") {
    // The Mac entry gets a correct size and hash, so only its platform word keeps it from being
    // chosen. ReplacesBothProgramsWithTheLinuxEntry then checks this path was never requested.
    const std::string mac_archive = "not for this computer";
    server_.serve("/downloads/kuvo-mac.tar.gz", HttpReply::with_body(mac_archive));
    server_.serve("/downloads/" + name, HttpReply::with_body(archive));
    // The listed size and hash default to the real ones. For a 300-byte archive, the line reads
    // "linux-x86_64 0.3.0 300 <sha of archive> name". Callers pass overrides only to make a
    // mismatch.
    const std::string list =
        "# Kuvo\nformat 1\n"
        "macos-arm64 9.0.0 " + std::to_string(mac_archive.size()) + " " +
        kuvo::sha256_hex(mac_archive) + " kuvo-mac.tar.gz\n" +
        platform + " " + listed_version + " " +
        listed_size.value_or(std::to_string(archive.size())) + " " +
        listed_sha.value_or(kuvo::sha256_hex(archive)) + " " + name + "\n";
    serve_list(list);
  }

  // NothingNewer calls this again for the same path within one test, and its expectations rely on
  // each call's list being the one served next.
  void serve_list(const std::string& list) {
    server_.serve("/kuvo/latest.txt", HttpReply::with_body(list));
  }

  // Builds a Host with the data folder, runner, output stream and os word, leaving the other
  // fields empty. programs_/"kuvo" is given as the running program, so its siblings are the files
  // an install replaces.
  std::expected<void, std::string> run(std::vector<std::string> words,
                                       const std::string& os_word = "linux") {
    // os_word is the only thing that differs between the Linux and Mac runs.
    // OnMacTheLastLineTellsAboutTheMenu passes "macos" to get the extra sentence about the menu
    // bar.
    kuvo::Host host{data_, {}, runner_, output_, {}, {}, {}, {}, os_word};
    return kuvo::update_command(host, words, platform, programs_ / "kuvo");
  }

  // Checks all three files still hold their old bytes and that nothing remains under the exact
  // names ".kuvo.new" and ".kuvo-tray.new".
  void expect_programs_untouched() {
    EXPECT_EQ(read_file(programs_ / "kuvo"), old_kuvo_);
    EXPECT_EQ(read_file(programs_ / "kuvo-tray"), "old tray");
    EXPECT_EQ(read_file(programs_ / "README.txt"), "old readme");
    EXPECT_FALSE(fs::exists(programs_ / ".kuvo.new"));
    EXPECT_FALSE(fs::exists(programs_ / ".kuvo-tray.new"));
  }

  // The path inside the data folder's "update" folder of every file left there.
  std::vector<std::string> files_left_in_update() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(data_ / "update")) {
      if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), data_ / "update").string());
    }
    return files;
  }

  // Masking with perms::mask drops any bits outside the permission set, so the result compares
  // directly with fs::perms(0755).
  static fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
  }

  // server_ must stay declared before list_address_, because members are built in declaration
  // order and list_address_ asks server_ for its address.
  HttpServer server_;
  kuvo::test::ScopedEnv list_address_{"KUVO_UPDATE_ADDRESS", server_.address("/kuvo/latest.txt")};
  kuvo::test::TempDir temp_;
  // A reference into temp_, valid only because temp_ is declared, and so constructed, just before
  // it.
  const fs::path& root_ = temp_.path();
  kuvo::ProgramRunner runner_;
  std::ostringstream output_;
  fs::path data_, programs_;
  std::string old_kuvo_;
};

// A full update: the checked output names the running version 0.2.0-alpha.15, both programs are
// replaced with mode 0755, and only the Linux archive is fetched.
TEST_F(Update, ReplacesBothProgramsWithTheLinuxEntry) {
  const std::string archive =
      make_archive("kuvo-0.3.0-linux.tar.gz",
                   {{"kuvo", new_kuvo}, {"kuvo-tray", new_tray}, {"README.txt", new_readme}});
  publish("kuvo-0.3.0-linux.tar.gz", archive);

  const auto done = run({"update"});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(output_.str(),
            "Version 0.3.0 is out. This Kuvo is version 0.2.0-alpha.15.\n"
            "Fetched and checked: size and SHA-256 are the ones the website names.\n"
            "The Kuvo is now version 0.3.0. The apps kept running.\n");
  EXPECT_EQ(read_file(programs_ / "kuvo"), new_kuvo);
  EXPECT_EQ(read_file(programs_ / "kuvo-tray"), new_tray);
  EXPECT_EQ(read_file(programs_ / "README.txt"), new_readme);
  EXPECT_EQ(mode_of(programs_ / "kuvo"), fs::perms(0755));
  EXPECT_EQ(mode_of(programs_ / "kuvo-tray"), fs::perms(0755));
  EXPECT_EQ(server_.requests("/downloads/kuvo-mac.tar.gz"), 0u);
  // The new program is whole and runs.
  EXPECT_EQ(std::system((quoted(programs_ / "kuvo") + " | grep -qx 'kuvo 0.3.0'").c_str()), 0);
  // Nothing is left beside the programs, and nothing in the data folder: the archive went
  // with the folder it was fetched into once the install had ended.
  EXPECT_EQ(kuvo::test::names_in(programs_), (std::vector<std::string>{"README.txt", "kuvo", "kuvo-tray"}));
  // The update folder must exist here, or fs::is_empty would throw, and must hold nothing once the
  // install ends.
  EXPECT_TRUE(fs::is_empty(data_ / "update"));
}

TEST_F(Update, OnMacTheLastLineTellsAboutTheMenu) {
  publish("k.tar.gz", make_archive("k.tar.gz", {{"kuvo", new_kuvo}}));
  ASSERT_TRUE(run({"update"}, "macos").has_value());
  EXPECT_TRUE(output_.str().ends_with(
      "The Kuvo is now version 0.3.0. The apps kept running. A menu in the menu bar is the old "
      "version until it is quit and started again.\n"))
      << output_.str();
}

// "look" reports the newer version but must not download the archive or touch the programs.
TEST_F(Update, LookOnlySays) {
  publish("k.tar.gz", make_archive("k.tar.gz", {{"kuvo", new_kuvo}}));
  ASSERT_TRUE(run({"update", "look"}).has_value());
  EXPECT_EQ(output_.str(),
            "Version 0.3.0 is out. This Kuvo is version 0.2.0-alpha.15.\n"
            "\"kuvo update\" fetches it and puts it in place. The apps keep running.\n");
  EXPECT_EQ(server_.requests("/downloads/k.tar.gz"), 0u);
  expect_programs_untouched();
}

// Four lists that offer nothing newer: no entry at all, only a higher Mac version, the older
// alpha.9, and the equal alpha.15. alpha.9 only counts as older if "9" is compared below "15" as a
// number, not as text.
TEST_F(Update, NothingNewer) {
  const std::string sha = std::string(64, 'c');
  const std::vector<std::string> lists = {
      "format 1\n",
      "format 1\nmacos-arm64 9.0.0 10 " + sha + " k.tar.gz\n",
      "format 1\n" + platform + " 0.2.0-alpha.9 10 " + sha + " k.tar.gz\n",
      "format 1\n" + platform + " 0.2.0-alpha.15 10 " + sha + " k.tar.gz\n",
  };
  for (const std::string& list : lists) {
    // Both "update" and "update look" must print the same one line and fetch nothing.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"update"}, std::vector<std::string>{"update", "look"}}) {
      serve_list(list);
      // Clears the captured output, so each run is compared on its own line alone.
      output_.str("");
      const auto done = run(words);
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(output_.str(), "This Kuvo is version 0.2.0-alpha.15, the newest.\n") << list;
    }
  }
  EXPECT_EQ(server_.requests("/downloads/k.tar.gz"), 0u);
  expect_programs_untouched();
}

// Three unusable lists: a newer format number, an HTML page, and a hash in upper-case hex, which
// is refused even though it is 64 hex digits. Each case fails the same way for "update" and "look"
// and prints nothing.
TEST_F(Update, ListsItCannotUse) {
  struct Case {
    std::string list;
    std::string error;
  };
  const Case cases[] = {
      {"format 2\n" + platform + " 0.3.0 10 " + std::string(64, 'c') + " k.tar.gz\n",
       "The website's list of versions is written for a newer Kuvo than this one. Get the "
       "newest Kuvo from https://kuvo.veltmar.ai/download"},
      {"<!doctype html>\n<p>moved</p>\n",
       "The list of versions on the website is not one this Kuvo can read."},
      {"format 1\n" + platform + " 0.3.0 10 " + std::string(64, 'C') + " k.tar.gz\n",
       "The list of versions on the website is not one this Kuvo can read."},
  };
  for (const Case& c : cases) {
    serve_list(c.list);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"update"}, std::vector<std::string>{"update", "look"}}) {
      const auto done = run(words);
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), c.error);
    }
  }
  EXPECT_EQ(output_.str(), "");
  expect_programs_untouched();
}

// Nothing is served at the list path, so the server answers 404. The error repeats curl's own
// message after four spaces.
TEST_F(Update, ListNotThere) {
  const auto done = run({"update"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), server_.address("/kuvo/latest.txt") +
                              " could not be fetched.\n    It said: curl: (22) The requested URL "
                              "returned error: 404");
}

// The list names one byte more than the archive has; with a 300-byte archive it says 301. The file
// is fetched exactly once, then deleted.
TEST_F(Update, SizeMismatchDeletesTheFile) {
  const std::string archive = make_archive("k.tar.gz", {{"kuvo", new_kuvo}});
  publish("k.tar.gz", archive, std::to_string(archive.size() + 1));
  const auto done = run({"update"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "The fetched file has " + std::to_string(archive.size()) +
                              " bytes and should have " + std::to_string(archive.size() + 1) +
                              ". It was deleted; nothing was changed.");
  EXPECT_EQ(server_.requests("/downloads/k.tar.gz"), 1u);
  EXPECT_TRUE(files_left_in_update().empty());
  expect_programs_untouched();
}

TEST_F(Update, Sha256MismatchDeletesTheFile) {
  const std::string archive = make_archive("k.tar.gz", {{"kuvo", new_kuvo}});
  // Hashing the archive plus one extra byte gives a well-formed but wrong SHA-256 for the real
  // file.
  publish("k.tar.gz", archive, std::nullopt, kuvo::sha256_hex(archive + "x"));
  const auto done = run({"update"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "The fetched file is not the one the website names: its SHA-256 differs. It was "
            "deleted; nothing was changed.");
  EXPECT_EQ(server_.requests("/downloads/k.tar.gz"), 1u);
  EXPECT_TRUE(files_left_in_update().empty());
  expect_programs_untouched();
}

TEST_F(Update, ArchiveNotOnTheServerLeavesNoFile) {
  publish("k.tar.gz", make_archive("k.tar.gz", {{"kuvo", new_kuvo}}));
  // Serving the path again with status 404 replaces the archive that publish put there.
  server_.serve("/downloads/k.tar.gz", HttpReply::with_body("gone", 404));
  const auto done = run({"update"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), server_.address("/downloads/k.tar.gz") +
                              " could not be fetched.\n    It said: curl: (22) The requested URL "
                              "returned error: 404");
  EXPECT_TRUE(files_left_in_update().empty());
  expect_programs_untouched();
}

// Only the programs present in the archive are replaced: "kuvo" and the README keep their old
// bytes here.
TEST_F(Update, ArchiveWithOnlyTheTrayReplacesItAlone) {
  publish("k.tar.gz", make_archive("k.tar.gz", {{"kuvo-tray", new_tray}}));
  const auto done = run({"update"});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(programs_ / "kuvo"), old_kuvo_);
  EXPECT_EQ(read_file(programs_ / "kuvo-tray"), new_tray);
  EXPECT_EQ(read_file(programs_ / "README.txt"), "old readme");
}

TEST_F(Update, ArchiveWithNoProgram) {
  // "kuvo.exe" does not count as the program, so an archive with only it and a README is refused.
  publish("k.tar.gz", make_archive("k.tar.gz", {{"README.txt", new_readme}, {"kuvo.exe", "x"}}));
  const auto done = run({"update"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "The archive holds no program of the Kuvo.");
  expect_programs_untouched();
}

// tar is given the file "kuvo" itself, not a folder, so the archive has no top folder.
TEST_F(Update, ArchiveWithoutAFolder) {
  const fs::path staging = root_ / "staging-flat";
  write_bytes(staging / "kuvo", new_kuvo, fs::perms(0755));
  const fs::path archive = root_ / "flat.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + quoted(archive) + " -C " + quoted(staging) + " kuvo").c_str()),
            0);
  publish("flat.tar.gz", read_file(archive));
  const auto done = run({"update"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "The fetched file has no folder.");
  expect_programs_untouched();
}

// The expected message quotes gzip's line that names the cause, for a non-gzip body and for the
// first half of a real archive.
TEST_F(Update, ArchiveThatIsNotOneTellsTarsCauseNotItsClosingLine) {
  const std::string archive = make_archive("k.tar.gz", {{"kuvo", new_kuvo}});
  struct Case {
    std::string bytes;
    std::string said;
  };
  // tar ends each with "Error is not recoverable: exiting now" or "Exiting with failure
  // status due to previous errors", which names no cause.
  const Case cases[] = {
      {"this is not gzip at all", "gzip: stdin: not in gzip format"},
      {archive.substr(0, archive.size() / 2), "gzip: stdin: unexpected end of file"},
  };
  // Each case publishes its bytes under the same name, and must leave no file behind in the update
  // folder.
  for (const Case& c : cases) {
    publish("k.tar.gz", c.bytes);
    const auto done = run({"update"});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "The archive could not be unpacked.\n    It said: " + c.said);
    expect_programs_untouched();
    EXPECT_TRUE(files_left_in_update().empty());
  }
}

// tar stores the symbolic link itself, not its target, so the archive holds a "kuvo" that is a
// link.
TEST_F(Update, ProgramLinkInTheArchiveIsNotFollowed) {
  // A link named "kuvo" pointing at a file elsewhere is not a program of the archive, and
  // the archive is refused.
  const fs::path staging = root_ / "staging-link" / "kuvo-0.3.0";
  fs::create_directories(staging);
  fs::create_symlink("/etc/hostname", staging / "kuvo");
  const fs::path archive = root_ / "link.tar.gz";
  ASSERT_EQ(std::system(("tar -czf " + quoted(archive) + " -C " +
                         quoted(root_ / "staging-link") + " kuvo-0.3.0")
                            .c_str()),
            0);
  publish("link.tar.gz", read_file(archive));
  const auto done = run({"update"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "The archive's \"kuvo\" is not a program file, so nothing was changed. Get the "
            "newest Kuvo from https://kuvo.veltmar.ai/download");
  expect_programs_untouched();
}

TEST_F(Update, FailureBeforeTheRenameLeavesTheOldPrograms) {
  publish("k.tar.gz", make_archive("k.tar.gz", {{"kuvo", new_kuvo}, {"kuvo-tray", new_tray}}));
  // Programs in a folder whose path leaves room for the new "kuvo" beside the old one but
  // not for the longer name of the new "kuvo-tray": writing that one fails.
  const std::size_t length = PATH_MAX - 1 - std::string("/.kuvo.new-XXXXXX").size();
  fs::path deep = root_;
  while (deep.string().size() + 101 < length) deep /= std::string(100, 'd');
  // The last folder fills the rest exactly. If deep has 3950 characters and length is 4078, this
  // adds a slash and 127 'e's, giving 4078.
  deep /= std::string(length - deep.string().size() - 1, 'e');
  ASSERT_EQ(deep.string().size(), length);
  fs::create_directories(deep);
  for (const char* name : {"kuvo", "kuvo-tray", "README.txt"}) fs::copy_file(programs_ / name, deep / name);
  // From here run() and the checks use the deep folder, not the one SetUp filled.
  programs_ = deep;
  const auto done = run({"update"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), (programs_ / "kuvo-tray").string() +
                              " could not be written: File name too long (os error 36). Unpack the "
                              "newest Kuvo from https://kuvo.veltmar.ai/download over this "
                              "folder yourself.");
  // Neither program was replaced, though the first one had been written beside the old,
  // and nothing is left beside them.
  EXPECT_EQ(read_file(programs_ / "kuvo"), old_kuvo_);
  EXPECT_EQ(read_file(programs_ / "kuvo-tray"), "old tray");
  EXPECT_EQ(kuvo::test::names_in(programs_), (std::vector<std::string>{"README.txt", "kuvo", "kuvo-tray"}));
}

// After download_update has checked the archive, a different archive is renamed over the same
// path. The install is still expected to put the checked "kuvo" in place, not the "other" one.
TEST_F(Update, WhatIsInstalledIsWhatWasChecked) {
  const std::string archive = make_archive("k.tar.gz", {{"kuvo", new_kuvo}});
  const std::string other = make_archive("other.tar.gz", {{"kuvo", "#!/bin/sh\necho other\n"}});
  publish("k.tar.gz", archive);
  const kuvo::UpdateEntry entry{platform, "0.3.0", archive.size(), kuvo::sha256_hex(archive), "k.tar.gz"};
  const auto fetched = kuvo::download_update(runner_, data_, entry);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  // Once checked, another file takes the archive's name.
  write_bytes(fetched->archive().string() + ".other", other);
  fs::rename(fetched->archive().string() + ".other", fetched->archive());
  ASSERT_TRUE(kuvo::install_update(runner_, *fetched, programs_ / "kuvo").has_value());
  EXPECT_EQ(read_file(programs_ / "kuvo"), new_kuvo);
}

TEST_F(Update, LeftoverFromAFailedInstallDoesNotStopTheNext) {
  // A half-written file under the temporary name, readable only by its owner, must not block the
  // update, and must not remain after it.
  write_bytes(programs_ / ".kuvo.new", "half", fs::perms(0600));
  publish("k.tar.gz", make_archive("k.tar.gz", {{"kuvo", new_kuvo}}));
  ASSERT_TRUE(run({"update"}).has_value());
  EXPECT_EQ(read_file(programs_ / "kuvo"), new_kuvo);
  EXPECT_FALSE(fs::exists(programs_ / ".kuvo.new"));
}

TEST_F(Update, ProgramIsNeverMissingOrHalfWritten) {
  // A large new program, so that a copy in place would be caught half-way.
  const std::string big_new = new_kuvo + "#" + kuvo::test::packs_like_a_program(4 << 20) + "\n";
  const std::string archive = make_archive("big.tar.gz", {{"kuvo", big_new}});
  const fs::path archive_path = root_ / "big.tar.gz";
  const fs::path program = programs_ / "kuvo";

  // Shared with the watcher thread, so they are atomics. done stops the loop; bad counts a missing
  // file or a size that is neither the old nor the new one.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  // Looks at the program file as fast as it can: it must always be there, with the whole
  // old or the whole new program's length.
  std::thread watcher([&] {
    while (!done) {
      struct stat info {};
      // A failed stat means the program path was missing at that moment, which counts as bad.
      if (::stat(program.c_str(), &info) != 0) {
        ++bad;
        continue;
      }
      const auto size = static_cast<std::size_t>(info.st_size);
      if (size != old_kuvo_.size() && size != big_new.size()) ++bad;
      ++reads;
    }
  });
  for (int round = 0; round < 5; ++round) {
    // Put the old program back by rename too, then install again.
    write_bytes(programs_ / ".old", old_kuvo_, fs::perms(0755));
    // The old program is restored by rename as well, so the watcher never sees the test's own step
    // half-done.
    fs::rename(programs_ / ".old", program);
    fs::create_directories(data_ / "update");
    // The archive is copied in again each round, because a successful install may leave the update
    // folder empty.
    fs::copy_file(archive_path, data_ / "update" / "big.tar.gz",
                  fs::copy_options::overwrite_existing);
    const auto installed = kuvo::install_update(runner_, data_ / "update" / "big.tar.gz", program);
    ASSERT_TRUE(installed.has_value()) << installed.error();
  }
  done = true;
  watcher.join();
  EXPECT_EQ(bad.load(), 0);
  // Requires at least one successful stat, so a watcher that never ran cannot pass as zero bad
  // reads.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(read_file(program), big_new);
}

TEST_F(Update, TwoInstallsAtOnceLeaveAWholeProgram) {
  // A large new program, so that the two installs are still copying when they meet.
  const std::string big_new = new_kuvo + "#" + kuvo::test::packs_like_a_program(std::size_t{16} << 20) + "\n";
  // The returned bytes are not needed: the archive left at root_/"big.tar.gz" is copied for each
  // thread.
  make_archive("big.tar.gz", {{"kuvo", big_new}, {"kuvo-tray", new_tray}});
  const fs::path program = programs_ / "kuvo";
  for (int round = 0; round < 6; ++round) {
    write_bytes(programs_ / ".old", old_kuvo_, fs::perms(0755));
    fs::rename(programs_ / ".old", program);
    // Each install has its archive in a folder of its own, as each download does.
    std::expected<void, std::string> installed[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      const fs::path archive = data_ / ("fetch-" + std::to_string(i)) / "big.tar.gz";
      fs::create_directories(archive.parent_path());
      fs::copy_file(root_ / "big.tar.gz", archive, fs::copy_options::overwrite_existing);
      // archive and i are captured by value, because the loop's variables end before the thread
      // runs. runner_ and program are shared by reference.
      threads.emplace_back([&, i, archive] { installed[i] = kuvo::install_update(runner_, archive, program); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& result : installed) EXPECT_TRUE(result.has_value()) << result.error();
    // The size is checked first, so a torn program stops the test and names the round.
    ASSERT_EQ(fs::file_size(program), big_new.size()) << "round " << round;
    EXPECT_EQ(read_file(program), big_new);
    EXPECT_EQ(read_file(programs_ / "kuvo-tray"), new_tray);
  }
}

}  // namespace
