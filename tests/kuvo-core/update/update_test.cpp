/*
 * Tests the self-update path from the version list to the installed programs. Versions are parsed
 * and compared, and the website's list is read line by line into the entry for one platform. The
 * list address comes from the environment, with a default, and the archive address is built from
 * its scheme and host. download_update checks the address, the folders' owners and modes, and
 * whether curl is present, in that order. Tests put an empty folder on PATH, so a run that passes
 * those checks stops at the curl lookup without touching the network. install_update and
 * install_update_keeping replace the programs and keep hidden ".old-" copies that can be put back.
 * The clear functions remove leftovers that no lock holds.
 */
#include "kuvo/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/folder_lock.hpp"
#include "kuvo/version.hpp"
#include "test_support.hpp"

namespace {

// The one sentence for any list or line this reader cannot parse; the tests compare whole strings
// against it.
constexpr const char* cannot_read =
    "The list of versions on the website is not one this Kuvo can read.";
// Given for a format line whose value is anything but exactly "1", including no value and extra
// words.
constexpr const char* newer_format =
    "The website's list of versions is written for a newer Kuvo than this one. Get the newest "
    "Kuvo from https://kuvo.veltmar.ai/download";
// Valid digests: 64 lowercase hexadecimal characters each.
const std::string sha_a(64, 'a');
const std::string sha_b(64, 'b');

// The list was read and has no entry for the platform.
bool no_entry(const std::expected<std::optional<kuvo::UpdateEntry>, std::string>& read) {
  // Tells "read, but no line for this platform" (a value holding an empty optional) apart from a
  // read error, which has no value at all.
  return read.has_value() && !read->has_value();
}

TEST(UpdateVersion, AgainstTheOwnVersion) {
  // The table below is written against this exact version, so the assertion stops it from silently
  // changing meaning when the version moves.
  ASSERT_EQ(kuvo::version, "0.2.0-alpha.15");
  struct Case {
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {
      {"0.2.0", true},              // no pre-release part is newer than one
      {"0.2.0-alpha.9", false},     // 9 < 15 by value, not by bytes
      {"0.2.0-alpha.15.1", true},   // more parts, all shared ones equal
      {"0.2.0-beta", true},         // words byte by byte
      {"0.2", true},                // a missing number is 0
      {"0.2.0-alpha.15", false},    // the same version
      {"0.2.0-alpha.16", true},
      {"0.2.0-alpha", false},       // a prefix with fewer parts is lower
      {"0.2.0-alpha.beta", true},   // a word is higher than a number
      {"0.2.0-Alpha.99", false},    // "A" < "a"
      {"0.1.99", false},
      {"0.3.0-alpha.1", true},
      {"1", true},
      {"0.2.0.0.1-alpha.1", true},  // numbers decide before pre-release parts
      {"0.2.0-alpha.0015", false},  // leading zeros do not change a number
      {"0.2.0-alpha.100000000000000000000000", true},  // larger than 64 bits
      {"0.2.0-alpha.99999999999999999999999", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kuvo::is_newer_version(c.candidate, kuvo::version), c.newer) << c.candidate;
  }
}

// The text splits at its first "-": dot-separated numbers before it, dot-separated pre-release
// parts after it. A non-numeric number becomes 0 ("1.x.3" gives 1, 0, 3), a later "-" stays inside
// a part ("rc-1"), and a too-large number saturates at the 64-bit maximum. In comparing, "1.0"
// equals "1", 10 is above 9 by value, and the numeric part "1" is below the word "a".
TEST(UpdateVersion, ParseAndOrder) {
  EXPECT_EQ(kuvo::parse_version("0.2.0-alpha.15"),
            (kuvo::Version{{0, 2, 0}, {"alpha", "15"}}));
  EXPECT_EQ(kuvo::parse_version("1.x.3"), (kuvo::Version{{1, 0, 3}, {}}));
  EXPECT_EQ(kuvo::parse_version("2-rc-1.x"), (kuvo::Version{{2}, {"rc-1", "x"}}));
  EXPECT_EQ(kuvo::parse_version("99999999999999999999999.1").numbers.front(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(kuvo::compare_versions(kuvo::parse_version("1.0"), kuvo::parse_version("1")) == 0);
  EXPECT_TRUE(kuvo::compare_versions(kuvo::parse_version("1.10"), kuvo::parse_version("1.9")) > 0);
  EXPECT_TRUE(kuvo::compare_versions(kuvo::parse_version("1.0-1"), kuvo::parse_version("1.0-a")) <
              0);
}

// From the cases, the text is 1 to 40 characters ("1" and 39 zeros pass, 40 zeros fail). It starts
// with a digit and uses only digits, letters, "." and "-", so "v", "+" and "_" fail.
TEST(UpdateVersion, VersionNumbers) {
  EXPECT_TRUE(kuvo::is_version_number("0.3.0"));
  EXPECT_TRUE(kuvo::is_version_number("1.0.0-rc.1-B"));
  EXPECT_TRUE(kuvo::is_version_number(std::string("1").append(39, '0')));
  EXPECT_FALSE(kuvo::is_version_number(std::string("1").append(40, '0')));
  EXPECT_FALSE(kuvo::is_version_number(""));
  EXPECT_FALSE(kuvo::is_version_number("v1.0"));
  EXPECT_FALSE(kuvo::is_version_number(".1"));
  EXPECT_FALSE(kuvo::is_version_number("1.0+build"));
  EXPECT_FALSE(kuvo::is_version_number("1.0_1"));
}

// Builds one list line of five space-separated fields: platform, version, size in bytes, digest,
// file name. The defaults form a valid line, so each test changes only the field it probes.
std::string entry_line(const std::string& platform, const std::string& version = "0.3.0",
                       const std::string& size = "1234", const std::string& sha = sha_a,
                       const std::string& name = "kuvo-0.3.0.tar.gz") {
  return platform + " " + version + " " + size + " " + sha + " " + name;
}

// The format line may carry spaces and "\r", comments and blank lines are skipped, and tabs around
// an entry are trimmed. The first line for the platform wins: the later 0.5.0 line and the broken
// line after it do not change the Linux result.
TEST(VersionList, TakesTheFirstLineOfThisPlatform) {
  const std::string list = "# Kuvo versions\r\n\r\n  format   1  \r\n# the Mac first\n" +
                           entry_line("macos-arm64", "0.4.0", "99", sha_b, "mac.tar.gz") + "\n" +
                           "\t" + entry_line("linux-x86_64") + "\t\r\n" +
                           entry_line("linux-x86_64", "0.5.0") + "\n" + "linux-x86_64 broken\n";
  const auto linux_entry = kuvo::read_version_list(list, "linux-x86_64");
  ASSERT_TRUE(linux_entry.has_value()) << linux_entry.error();
  EXPECT_EQ(*linux_entry,
            (kuvo::UpdateEntry{"linux-x86_64", "0.3.0", 1234, sha_a, "kuvo-0.3.0.tar.gz"}));
  const auto mac_entry = kuvo::read_version_list(list, "macos-arm64");
  ASSERT_TRUE(mac_entry.has_value());
  EXPECT_EQ(*mac_entry, (kuvo::UpdateEntry{"macos-arm64", "0.4.0", 99, sha_b, "mac.tar.gz"}));
}

// No line for the platform is "no entry", not an error. "linux-x86_64x" does not match
// "linux-x86_64", because the whole word must be equal, not a prefix.
TEST(VersionList, ALinuxProgramNeverTakesTheMacEntry) {
  const std::string list = "format 1\n" + entry_line("macos-arm64") + "\n" +
                           entry_line("macos-x86_64") + "\n" + entry_line("linux-arm64") + "\n";
  EXPECT_TRUE(no_entry(kuvo::read_version_list(list, "linux-x86_64")));
  // The platform word is compared whole.
  EXPECT_TRUE(no_entry(
      kuvo::read_version_list("format 1\n" + entry_line("linux-x86_64x") + "\n", "linux-x86_64")));
}

// The first line that is neither a comment nor blank must be "format" in lowercase, or the list
// cannot be read. That rejects "Format 1", an entry placed before the format line, HTML, and a
// list with no such line at all. Any other value after "format" means a newer list. "format 1"
// with no entries is read and simply has no entry.
TEST(VersionList, FormatLine) {
  struct Case {
    std::string list;
    const char* error;
  };
  const Case cases[] = {
      {"format 2\n" + entry_line("linux-x86_64"), newer_format},
      {"# new\nformat 1.1\n", newer_format},
      {"format\n", newer_format},
      {"format 1 extra\n", newer_format},
      {"Format 1\n", cannot_read},
      {entry_line("linux-x86_64") + "\nformat 1\n", cannot_read},
      {"<html>Not here</html>\n", cannot_read},
      {"# only a comment\n\n   \n# another\n", cannot_read},
      {"", cannot_read},
  };
  for (const Case& c : cases) {
    const auto read = kuvo::read_version_list(c.list, "linux-x86_64");
    ASSERT_FALSE(read.has_value()) << c.list;
    EXPECT_EQ(read.error(), c.error) << c.list;
  }
  EXPECT_TRUE(no_entry(kuvo::read_version_list("format 1\n", "linux-x86_64")));
}

// The rows bound each field. The digest is exactly 64 lowercase hex characters. The size is plain
// digits from 1 to 104857600 (100 MiB). The file name is at most 120 characters, starts neither
// with "-" nor ".", and has no "/", though capitals and "_" are allowed. The version must pass
// is_version_number, and the line must have exactly five fields. Every failing line gives
// cannot_read.
TEST(VersionList, FieldLimits) {
  const std::string p = "linux-x86_64";
  const std::vector<std::string> refused = {
      entry_line(p, "0.3.0", "1234", std::string(64, 'A')),
      entry_line(p, "0.3.0", "1234", std::string(63, 'a')),
      entry_line(p, "0.3.0", "1234", std::string(65, 'a')),
      entry_line(p, "0.3.0", "1234", std::string(63, 'a') + "g"),
      entry_line(p, "0.3.0", "0"),
      entry_line(p, "0.3.0", "104857601"),
      entry_line(p, "0.3.0", "99999999999999999999999"),
      entry_line(p, "0.3.0", "12kB"),
      entry_line(p, "0.3.0", "-5"),
      entry_line(p, "0.3.0", "1234", sha_a, "-kuvo.tar.gz"),
      entry_line(p, "0.3.0", "1234", sha_a, ".kuvo.tar.gz"),
      entry_line(p, "0.3.0", "1234", sha_a, "dir/kuvo.tar.gz"),
      entry_line(p, "0.3.0", "1234", sha_a, "../kuvo.tar.gz"),
      entry_line(p, "0.3.0", "1234", sha_a, std::string(121, 'k')),
      entry_line(p, "v0.3.0"),
      entry_line(p, std::string("1").append(40, '0')),
      p + " 0.3.0 1234 " + sha_a,
      entry_line(p) + " extra",
  };
  for (const std::string& line : refused) {
    const auto read = kuvo::read_version_list("format 1\n" + line + "\n", p);
    ASSERT_FALSE(read.has_value()) << line;
    EXPECT_EQ(read.error(), cannot_read) << line;
  }
  const std::vector<std::string> passing = {
      entry_line(p, "0.3.0", "1"),
      entry_line(p, "0.3.0", "104857600"),
      entry_line(p, "0.3.0", "1234", sha_a, std::string(120, 'k')),
      entry_line(p, "0.3.0", "1234", sha_a, "Kuvo_0.3.0-linux.tar.gz"),
      entry_line(p, std::string("1").append(39, '0')),
  };
  for (const std::string& line : passing) {
    EXPECT_TRUE(kuvo::read_version_list("format 1\n" + line + "\n", p).has_value()) << line;
  }
}

// ScopedEnv sets or unsets the variable for its block only. An unset variable, an empty one or one
// that is not valid UTF-8 all give the default list address, and a local plain-http address is
// taken as given.
TEST(UpdateAddress, EnvironmentOverridesTheList) {
  {
    kuvo::test::ScopedEnv unset("KUVO_UPDATE_ADDRESS", std::nullopt);
    EXPECT_EQ(kuvo::find_update_address(), "https://kuvo.veltmar.ai/kuvo/latest.txt");
  }
  {
    kuvo::test::ScopedEnv empty("KUVO_UPDATE_ADDRESS", "");
    EXPECT_EQ(kuvo::find_update_address(), "https://kuvo.veltmar.ai/kuvo/latest.txt");
  }
  {
    kuvo::test::ScopedEnv broken("KUVO_UPDATE_ADDRESS", "https://h\xff/x");
    EXPECT_EQ(kuvo::find_update_address(), "https://kuvo.veltmar.ai/kuvo/latest.txt");
  }
  {
    kuvo::test::ScopedEnv set("KUVO_UPDATE_ADDRESS", "http://127.0.0.1:9/list.txt");
    EXPECT_EQ(kuvo::find_update_address(), "http://127.0.0.1:9/list.txt");
  }
}

// The list's path is dropped and "/downloads/" plus the file name goes after the scheme, host and
// port. An address with no path at all works the same way.
TEST(UpdateAddress, DownloadAddressIsSchemeAndHost) {
  EXPECT_EQ(kuvo::update_download_address("https://kuvo.veltmar.ai/kuvo/latest.txt", "k.tar.gz"),
            "https://kuvo.veltmar.ai/downloads/k.tar.gz");
  EXPECT_EQ(kuvo::update_download_address("https://h:8443/a/b/c/list.txt", "k.tar.gz"),
            "https://h:8443/downloads/k.tar.gz");
  EXPECT_EQ(kuvo::update_download_address("http://127.0.0.1:8080", "k.tar.gz"),
            "http://127.0.0.1:8080/downloads/k.tar.gz");
  // A query or fragment right after the host is not part of the host.
  EXPECT_EQ(kuvo::update_download_address("https://h?list=1", "k.tar.gz"),
            "https://h/downloads/k.tar.gz");
}

TEST(UpdateSentences, DownloadPage) {
  EXPECT_EQ(kuvo::tell_download_page("/opt/kuvo/kuvo", "Permission denied (os error 13)"),
            "/opt/kuvo/kuvo could not be written: Permission denied (os error 13). Unpack the "
            "newest Kuvo from https://kuvo.veltmar.ai/download over this folder yourself.");
}

// The bound is the archive size times 20, capped at 512 MiB (536870912). 26843545 × 20 = 536870900
// stays under the cap, while 26843546 × 20 = 536870920 is capped. The 64-bit maximum also gives
// the cap rather than a wrapped product.
TEST(UpdateUnpack, BoundIsTwentyTimesTheArchiveAndAtMost512MiB) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1, 20},
      {700'000, 14'000'000},
      {26'843'545, 536'870'900},
      {26'843'546, 536'870'912},
      {kuvo::largest_update_size, 536'870'912},
      {std::numeric_limits<std::uint64_t>::max(), 536'870'912},
  };
  for (const auto& [size, bound] : cases) EXPECT_EQ(kuvo::unpacked_update_bound(size), bound) << size;
}

// The path resolves to this test binary itself, absolute, and is the same file as the Linux
// /proc/self/exe link.
TEST(UpdateProgramPath, IsThisProgram) {
  const auto path = kuvo::running_program_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "kuvo-core_update_test");
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
}

// Only "look" is accepted as a second word: the match is case-sensitive, and even an empty word is
// refused. The usage error comes before anything is written to the output, and the data folder
// does not need to exist.
TEST(UpdateCommand, OtherSecondWordIsTheUsage) {
  const kuvo::ProgramRunner runner;
  std::ostringstream output;
  kuvo::Host host{"/nonexistent-kuvo-data", {}, runner, output, {}, {}, {}, {}, "linux"};
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"update", "now"}, {"update", "Look"}, {"update", ""}}) {
    const auto done = kuvo::update_command(host, words, "linux-x86_64", std::nullopt);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "Usage: kuvo update, or: kuvo update look");
  }
  EXPECT_EQ(output.str(), "");
}

// The program's folder is checked first. No path, or a bare name with no parent, fails before the
// archive is looked at. Only then does an archive whose folder is missing give its own sentence.
TEST(UpdateInstall, WithoutAProgramFolder) {
  const kuvo::ProgramRunner runner;
  EXPECT_EQ(kuvo::install_update(runner, "/tmp/x.tar.gz", std::nullopt).error(),
            "The folder of this program was not found.");
  EXPECT_EQ(kuvo::install_update(runner, "/tmp/x.tar.gz", std::filesystem::path("kuvo")).error(),
            "The folder of this program was not found.");
  EXPECT_EQ(kuvo::install_update(runner, "/nonexistent-kuvo/update/x.tar.gz",
                                 std::filesystem::path("/opt/kuvo/kuvo"))
                .error(),
            "The fetched file has no folder.");
}

// The checks run in a fixed order. A plain-http archive address is refused before any folder is
// made. Then "update" is created, which fails with ENOTDIR when a file stands where the data
// folder should be. Then curl is looked for on PATH, and then it is started.
TEST(UpdateDownload, FailuresBeforeAnythingIsFetched) {
  kuvo::test::TempDir folder;
  kuvo::test::TempDir empty;
  const kuvo::ProgramRunner runner;
  const kuvo::UpdateEntry entry{"linux-x86_64", "0.3.0", 10, sha_a, "k.tar.gz"};
  {
    // Only an address of this computer may be plain http, for the archive as for the list.
    kuvo::test::ScopedEnv list("KUVO_UPDATE_ADDRESS", std::string("http://example.com/k/l.txt"));
    EXPECT_EQ(kuvo::download_update(runner, folder.path(), entry).error(),
              "\"http://example.com/downloads/k.tar.gz\" is not an address the Kuvo fetches. It "
              "starts with \"https://\"; plain \"http://\" is taken from this computer only "
              "(127.0.0.1 or localhost).");
  }
  kuvo::test::ScopedEnv list("KUVO_UPDATE_ADDRESS", std::string("https://host/k/l.txt"));
  kuvo::test::write_file(folder / "a-file", "x");
  EXPECT_EQ(kuvo::download_update(runner, folder / "a-file", entry).error(),
            (folder / "a-file" / "update").string() +
                " could not be created: Not a directory (os error 20)");
  {
    kuvo::test::ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(kuvo::download_update(runner, folder.path(), entry).error(),
              "The program \"curl\" is not on this computer; the Kuvo fetches with it. Get the "
              "newest Kuvo from https://kuvo.veltmar.ai/download");
  }
  // A "curl" that is a file but not a program: the runner's start failure is named.
  kuvo::test::write_file(empty / "curl", "not a program");
  std::filesystem::permissions(empty / "curl", std::filesystem::perms(0644));
  kuvo::test::ScopedEnv path("PATH", empty.path().string());
  // A "curl" found on PATH without execute permission fails when it is started, and that EACCES
  // reason goes into the sentence.
  EXPECT_EQ(kuvo::download_update(runner, folder.path(), entry).error(),
            "https://host/downloads/k.tar.gz could not be fetched (Permission denied (os error "
            "13)).");
  // The update folder was created, but a failed start leaves nothing in it.
  EXPECT_TRUE(std::filesystem::is_empty(folder / "update"));
}

// The folders an update is fetched into: the data folder's "update" folder becomes its
// user's alone, and no folder on the way may be changed by another user. A download that
// gets as far as looking for curl (none on PATH) went past the folders.
TEST(UpdateDownload, FetchesOnlyWhereNoOtherUserCanChangeAnything) {
  namespace fs = std::filesystem;
  const kuvo::UpdateEntry entry{"linux-x86_64", "0.3.0", 10, sha_a, "k.tar.gz"};
  const std::string no_curl =
      "The program \"curl\" is not on this computer; the Kuvo fetches with it. Get the newest Kuvo from "
      "https://kuvo.veltmar.ai/download";
  // The sentence for a folder that users other than its owner may write in.
  const auto changed_by_others = [](const fs::path& folder) {
    return folder.string() +
           " can be changed by other users of this computer, so an update fetched there could be swapped for "
           "theirs, and nothing was fetched. Make it writable by its owner alone (chmod go-w " +
           folder.string() + "), then try again: kuvo update";
  };
  // The sentence for a folder owned by a different user.
  const auto owned_by_another = [](const fs::path& folder) {
    return folder.string() +
           " belongs to another user of this computer, so an update fetched there could be swapped for theirs, "
           "and nothing was fetched. Remove it, or use a data folder of your own (KUVO_HOME), then try again: "
           "kuvo update";
  };
  // Permission bits of the path itself, without following a link, so a symlinked "update" folder
  // is not judged by its target.
  const auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; };
  struct Case {
    const char* what;
    // Lays out the parent folder `above` and the data folder `data` in it.
    std::function<void(const fs::path& above, const fs::path& data)> lay_out;
    // The sentence, given the two; empty: the download went on to curl.
    std::function<std::string(const fs::path& above, const fs::path& data)> refused;
    // chown to another uid succeeds only as root, so these cases are skipped for other users.
    bool needs_root = false;
  };
  // A world-writable parent is refused, but one with the sticky bit is accepted. In a sticky
  // folder others cannot rename or remove entries they do not own. A writable data or update
  // folder is tightened rather than refused, and a symlinked update folder ends up as a real
  // folder. A folder owned by another user is refused.
  const std::vector<Case> cases = {
      {"a parent that everyone writes in", [](const fs::path& above, const fs::path&) {
         fs::permissions(above, fs::perms(0777));
       }, [&](const fs::path& above, const fs::path&) { return changed_by_others(above); }},
      {"a parent that everyone writes in, with the sticky bit", [](const fs::path& above, const fs::path&) {
         fs::permissions(above, fs::perms(01777));
       }, nullptr},
      {"a data folder and an update folder that everyone writes in", [](const fs::path&, const fs::path& data) {
         fs::create_directories(data / "update");
         fs::permissions(data, fs::perms(0777));
         fs::permissions(data / "update", fs::perms(0777));
       }, nullptr},
      {"an update folder that is a link to another folder", [](const fs::path& above, const fs::path& data) {
         fs::create_directories(data);
         fs::create_directories(above / "elsewhere");
         fs::create_directory_symlink(above / "elsewhere", data / "update");
       }, nullptr},
      {"a parent of another user's", [](const fs::path& above, const fs::path&) {
         ASSERT_EQ(::chown(above.c_str(), 12345, 12345), 0);
       }, [&](const fs::path& above, const fs::path&) { return owned_by_another(above); }, true},
      {"an update folder of another user's", [](const fs::path&, const fs::path& data) {
         fs::create_directories(data / "update");
         fs::permissions(data / "update", fs::perms(0700));
         ASSERT_EQ(::chown((data / "update").c_str(), 12345, 12345), 0);
       }, [&](const fs::path&, const fs::path& data) { return owned_by_another(data / "update"); }, true},
  };
  kuvo::test::TempDir empty;
  kuvo::test::ScopedEnv list("KUVO_UPDATE_ADDRESS", std::string("https://host/k/l.txt"));
  // With only an empty folder on PATH, every accepted case ends at the curl lookup, so no network
  // is used.
  kuvo::test::ScopedEnv path("PATH", empty.path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    kuvo::test::TempDir root;
    const fs::path above = root / "above";
    const fs::path data = above / "data";
    fs::create_directories(above);
    // The parent starts at 0755, so only the change each case makes decides the outcome.
    fs::permissions(above, fs::perms(0755));
    c.lay_out(above, data);
    const auto fetched = kuvo::download_update(kuvo::ProgramRunner{}, data, entry);
    ASSERT_FALSE(fetched.has_value());
    if (c.refused) {
      EXPECT_EQ(fetched.error(), c.refused(above, data));
      continue;
    }
    EXPECT_EQ(fetched.error(), no_curl);
    // Accepted cases leave the data folder without group or other write, and "update" as a real
    // folder with mode 0700.
    EXPECT_EQ(mode(data) & fs::perms(0022), fs::perms::none);
    EXPECT_EQ(fs::symlink_status(data / "update").type(), fs::file_type::directory);
    EXPECT_EQ(mode(data / "update"), fs::perms(0700));
  }
}

// A first update with a data folder that is not there yet: the folders made for it are
// the user's alone whatever the umask, and not refused afterwards as ones that others may
// change.
TEST(UpdateDownload, TheFoldersItMakesAreTheUsersAloneWhateverTheUmask) {
  namespace fs = std::filesystem;
  const kuvo::UpdateEntry entry{"linux-x86_64", "0.3.0", 10, sha_a, "k.tar.gz"};
  kuvo::test::TempDir empty;
  kuvo::test::ScopedEnv list("KUVO_UPDATE_ADDRESS", std::string("https://host/k/l.txt"));
  kuvo::test::ScopedEnv path("PATH", empty.path().string());
  // Umasks 000 and 002 would otherwise leave new folders writable by others. ScopedUmask restores
  // the previous umask when its block ends.
  for (const mode_t mask : {mode_t{000}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    kuvo::test::TempDir root;
    const fs::path data = root / "new" / "data";
    // It starts as an error so it can be assigned inside the umask block and still be read after
    // it.
    std::expected<kuvo::FetchedUpdate, std::string> fetched = std::unexpected(std::string());
    {
      const kuvo::test::ScopedUmask umask(mask);
      fetched = kuvo::download_update(kuvo::ProgramRunner{}, data, entry);
    }
    ASSERT_FALSE(fetched.has_value());
    // As far as curl, which is missing here.
    EXPECT_EQ(fetched.error(),
              "The program \"curl\" is not on this computer; the Kuvo fetches with it. Get the newest Kuvo from "
              "https://kuvo.veltmar.ai/download");
    // Every folder made on the way, including the intermediate "new", is 0700.
    for (const fs::path& made : {root / "new", data, data / "update"}) {
      EXPECT_EQ(kuvo::test::mode_of(made), 0700u) << made;
    }
  }
}

// With only an empty folder on PATH, tar cannot be found, so unpacking fails with this sentence.
TEST(UpdateInstall, TarMissing) {
  kuvo::test::TempDir folder;
  kuvo::test::TempDir empty;
  kuvo::test::write_file(folder / "update" / "k.tar.gz", "x");
  kuvo::test::ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(kuvo::install_update(kuvo::ProgramRunner{}, folder / "update" / "k.tar.gz",
                                 folder / "programs" / "kuvo")
                .error(),
            "The archive could not be unpacked (the program was not found).");
}

// An archive made with tar of one folder, "kuvo-0.3.0", that `fill` lays out; its path.
template <typename Fill>
std::filesystem::path make_archive(const std::filesystem::path& root, Fill fill) {
  namespace fs = std::filesystem;
  // Removing the staging folder first lets several calls under one root start clean. The archive
  // always lands at root/fetch/k.tar.gz, and the system tar builds it.
  const fs::path staging = root / "staging";
  fs::remove_all(staging);
  fs::create_directories(staging / "kuvo-0.3.0");
  fill(staging / "kuvo-0.3.0");
  const fs::path archive = root / "fetch" / "k.tar.gz";
  fs::create_directories(archive.parent_path());
  const std::string command = "tar -czf '" + archive.string() + "' -C '" + staging.string() + "' kuvo-0.3.0";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return archive;
}

// Two old programs in a folder of their own.
std::filesystem::path old_programs(const std::filesystem::path& root) {
  // Known script contents, so tests can confirm that a refused install left both programs
  // unchanged.
  kuvo::test::write_script(root / "programs" / "kuvo", "#!/bin/sh\necho old kuvo\n");
  kuvo::test::write_script(root / "programs" / "kuvo-tray", "#!/bin/sh\necho old tray\n");
  return root / "programs";
}

// An archive member for either program that is a folder, a symlink (relative or absolute) or a
// FIFO refuses the whole install. Nothing is replaced and no extra file is left. The install runs
// from kuvo-tray, so the refused "kuvo" row shows the sibling program is checked too.
TEST(UpdateInstall, ProgramThatIsNoPlainFileRefusesTheWholeArchive) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"kuvo-tray", [](const fs::path& at) { fs::create_directories(at); }},
      {"kuvo-tray", [](const fs::path& at) { fs::create_symlink("kuvo", at); }},
      {"kuvo-tray", [](const fs::path& at) { fs::create_symlink("/etc/hostname", at); }},
      {"kuvo-tray", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0755), 0); }},
      {"kuvo", [](const fs::path& at) { fs::create_directories(at / "bin"); }},
  };
  for (const Case& c : cases) {
    kuvo::test::TempDir root;
    const fs::path programs = old_programs(root.path());
    const fs::path archive = make_archive(root.path(), [&](const fs::path& folder) {
      for (const char* name : {"kuvo", "kuvo-tray"}) {
        if (name != c.name) kuvo::test::write_script(folder / name, "#!/bin/sh\necho new\n");
      }
      c.make(folder / c.name);
    });
    const auto done = kuvo::install_update(kuvo::ProgramRunner{}, archive, programs / "kuvo-tray");
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error(), "The archive's \"" + c.name +
                                "\" is not a program file, so nothing was changed. Get the newest "
                                "Kuvo from https://kuvo.veltmar.ai/download");
    EXPECT_EQ(kuvo::test::read_file(programs / "kuvo"), "#!/bin/sh\necho old kuvo\n");
    EXPECT_EQ(kuvo::test::read_file(programs / "kuvo-tray"), "#!/bin/sh\necho old tray\n");
    EXPECT_EQ(kuvo::test::names_in(programs), (std::vector<std::string>{"kuvo", "kuvo-tray"}));
  }
}

// This starts without "kuvo" and with an older README, and replaced files are kept as hidden
// ".<name>.old-…" copies. The five names are the two kept copies plus README.txt, kuvo and
// kuvo-tray, and the earlier crash copy is gone. The index checks rely on the order in which
// names_in lists them.
TEST(UpdateInstall, KeepsTheReplacedProgramsToPutBackOrDrop) {
  namespace fs = std::filesystem;
  kuvo::test::TempDir root;
  const fs::path programs = old_programs(root.path());
  fs::remove(programs / "kuvo");
  kuvo::test::write_file(programs / "README.txt", "Kuvo 0.2.0\n");
  const fs::path archive = make_archive(root.path(), [](const fs::path& folder) {
    kuvo::test::write_script(folder / "kuvo", "#!/bin/sh\necho new kuvo\n");
    kuvo::test::write_script(folder / "kuvo-tray", "#!/bin/sh\necho new tray\n");
    kuvo::test::write_file(folder / "README.txt", "Kuvo 0.3.0\n");
  });
  // A kept program that no install holds any more (its tray crashed) is cleared by the
  // next install; one whose install still keeps it is not.
  kuvo::test::write_file(programs / ".kuvo-tray.old-crash1", "from a crashed tray");
  auto first = kuvo::install_update_keeping(kuvo::ProgramRunner{}, archive, programs / "kuvo-tray");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(kuvo::test::read_file(programs / "kuvo"), "#!/bin/sh\necho new kuvo\n");
  EXPECT_EQ(kuvo::test::read_file(programs / "kuvo-tray"), "#!/bin/sh\necho new tray\n");
  EXPECT_EQ(kuvo::test::read_file(programs / "README.txt"), "Kuvo 0.3.0\n");
  // The old tray and the old README are kept beside the new ones.
  std::vector<std::string> names = kuvo::test::names_in(programs);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_TRUE(names[0].starts_with(".README.txt.old-")) << names[0];
  EXPECT_EQ(kuvo::test::read_file(programs / names[0]), "Kuvo 0.2.0\n");
  EXPECT_TRUE(names[1].starts_with(".kuvo-tray.old-")) << names[1];
  EXPECT_EQ(kuvo::test::read_file(programs / names[1]), "#!/bin/sh\necho old tray\n");

  // Put back: the old tray and README in their places, and the kuvo that was not there
  // before gone.
  const auto back = (*first)->put_back();
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, kuvo::PutBack::Done);
  EXPECT_EQ(kuvo::test::names_in(programs), (std::vector<std::string>{"README.txt", "kuvo-tray"}));
  EXPECT_EQ(kuvo::test::read_file(programs / "kuvo-tray"), "#!/bin/sh\necho old tray\n");
  EXPECT_EQ(kuvo::test::read_file(programs / "README.txt"), "Kuvo 0.2.0\n");
  EXPECT_EQ(kuvo::test::mode_of(programs / "kuvo-tray"), 0755u);
  // Once done, a second put back or drop changes nothing.
  ASSERT_TRUE((*first)->put_back().has_value());
  (*first)->drop();
  EXPECT_EQ(kuvo::test::read_file(programs / "kuvo-tray"), "#!/bin/sh\necho old tray\n");

  // An install that keeps, then another that puts its own programs in place meanwhile
  // (its kept copies it drops, while the first one's stay held): the first one's put back
  // leaves the other's programs and README as they are and drops what it kept.
  auto kept = kuvo::install_update_keeping(kuvo::ProgramRunner{}, archive, programs / "kuvo-tray");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  names = kuvo::test::names_in(programs);
  ASSERT_TRUE(kuvo::install_update(kuvo::ProgramRunner{}, archive, programs / "kuvo-tray").has_value());
  EXPECT_EQ(kuvo::test::names_in(programs), names);
  const auto other_tray = fs::status(programs / "kuvo-tray");
  const auto left = (*kept)->put_back();
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(*left, kuvo::PutBack::LeftToAnotherInstall);
  EXPECT_EQ(kuvo::test::names_in(programs), (std::vector<std::string>{"README.txt", "kuvo", "kuvo-tray"}));
  EXPECT_EQ(kuvo::test::read_file(programs / "kuvo-tray"), "#!/bin/sh\necho new tray\n");
  EXPECT_EQ(kuvo::test::read_file(programs / "README.txt"), "Kuvo 0.3.0\n");
  EXPECT_EQ(fs::status(programs / "kuvo-tray").permissions(), other_tray.permissions());

  // The plain install removes what it kept at once.
  ASSERT_TRUE(kuvo::install_update(kuvo::ProgramRunner{}, archive, programs / "kuvo-tray").has_value());
  EXPECT_EQ(kuvo::test::names_in(programs), (std::vector<std::string>{"README.txt", "kuvo", "kuvo-tray"}));
}

// Hidden ".<name>.new-…" and ".<name>.old-…" files count as leftovers, while ".other" does not
// match and stays. `held && *held` requires both that the lock call worked and that it got the
// lock. While the lock is held, ".kuvo.old-held" survives the clearing.
TEST(UpdateInstall, AStartingTrayClearsWhatNoInstallHolds) {
  namespace fs = std::filesystem;
  kuvo::test::TempDir root;
  const fs::path programs = old_programs(root.path());
  for (const char* name : {".kuvo.new-abcdef", ".kuvo-tray.old-crash1", ".README.txt.old-crash1", ".kuvo.old-held"}) {
    kuvo::test::write_file(programs / name, "left");
  }
  kuvo::test::write_file(programs / ".other", "not an install's");
  {
    // A tray that waits for its new version holds what it kept.
    const auto held = kuvo::try_lock_entry(programs / ".kuvo.old-held");
    ASSERT_TRUE(held && *held);
    kuvo::clear_install_leftovers(programs);
    EXPECT_EQ(kuvo::test::names_in(programs),
              (std::vector<std::string>{".kuvo.old-held", ".other", "kuvo", "kuvo-tray"}));
  }
  // Once the lock's block has ended, the same file is no longer held and is removed.
  kuvo::clear_install_leftovers(programs);
  EXPECT_EQ(kuvo::test::names_in(programs), (std::vector<std::string>{".other", "kuvo", "kuvo-tray"}));
  // A folder that is not there is no failure.
  kuvo::clear_install_leftovers(root / "nowhere");
}

// Clearing never creates a missing "update" folder. It removes abandoned fetch folders, stray
// archives, links and old "started-" files, but not a locked fetch folder or the file a
// StartedFile holds. say_started writes only once, only to a file from StartedFile, and never
// creates a missing file. After the locks are released, everything goes.
TEST(UpdateLeftovers, ClearsWhatNoUpdateHolds) {
  namespace fs = std::filesystem;
  kuvo::test::TempDir data;
  kuvo::clear_update_leftovers(data.path());
  EXPECT_FALSE(fs::exists(data / "update"));
  kuvo::test::write_file(data / "update" / "fetch-old" / "k.tar.gz", "abandoned");
  kuvo::test::write_file(data / "update" / "fetch-old" / "unpacked-x" / "kuvo" / "kuvo", "half");
  kuvo::test::write_file(data / "update" / "k.tar.gz", "from an older Kuvo");
  kuvo::test::write_file(data / "update" / "fetch-busy" / "k.tar.gz", "coming");
  fs::create_symlink(data / "update" / "fetch-busy", data / "update" / "link");
  kuvo::test::write_file(data / "update" / "started-crash1", "");
  {
    const auto busy = kuvo::try_lock_entry(data / "update" / "fetch-busy");
    ASSERT_TRUE(busy && *busy);
    // A tray that waits for its new version to say that it runs holds the file for it.
    auto started = kuvo::StartedFile::make(data.path());
    ASSERT_TRUE(started) << started.error();
    kuvo::clear_update_leftovers(data.path());
    EXPECT_EQ(kuvo::test::names_in(data / "update"),
              (std::vector<std::string>{"fetch-busy", started->path().filename().string()}));
    EXPECT_EQ(kuvo::test::read_file(data / "update" / "fetch-busy" / "k.tar.gz"), "coming");
    EXPECT_FALSE(started->said());
    EXPECT_TRUE(kuvo::say_started(started->path()));
    EXPECT_TRUE(started->said());
    // Said once; a name typed by hand, or a file that is gone, is never written.
    EXPECT_FALSE(kuvo::say_started(started->path()));
    EXPECT_FALSE(kuvo::say_started(data / "update" / "fetch-busy" / "k.tar.gz"));
    EXPECT_FALSE(kuvo::say_started(data / "update" / "started-gone"));
    EXPECT_FALSE(fs::exists(data / "update" / "started-gone"));
  }
  kuvo::clear_update_leftovers(data.path());
  EXPECT_TRUE(fs::is_empty(data / "update"));
}

}  // namespace
