/*
 * Tests the command entry point: help and version output, refusal of unknown words, the dispatch
 * table, app-argument lookup, data-folder lookup and the launcher that opens an address in a
 * browser. Most tests build a TestHost over a temporary data folder and three sample recipes, take
 * its Host, call run_command with a word list and compare the captured output or the error
 * sentence. PATH, HOME and KUVO_HOME are set or unset through ScopedEnv for one test or one loop
 * pass, so a script on PATH can take the opener's place or every runtime can be hidden. The opener
 * tests read what the spawned script records from /proc to check its arguments, standard streams
 * and ignored signals.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broken_output.hpp"
#include "engine_host.hpp"
#include "kuvo/apps.hpp"
#include "kuvo/kuvo.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using kuvo::test::sample_recipe;
using kuvo::test::ScopedEnv;
using kuvo::test::TempDir;
using kuvo::test::TestHost;

namespace {

using Line = std::vector<std::string>;

// Order matters: the error sentences list ids in this order, and AppArgument expects the second
// recipe at index 1. Each recipe has its own port.
std::vector<kuvo::Recipe> three_apps() {
  return {sample_recipe("n8n", 35678), sample_recipe("gitea", 33000), sample_recipe("mine", 39000)};
}

// help_text has no trailing line feed (checked below), and run_command adds exactly one when it
// writes it.
const std::string help_with_line_feed = std::string(kuvo::help_text()) + "\n";

TEST(Help, IsTheExactTextOfTwentyFiveLines) {
  const std::string_view help = kuvo::help_text();
  // The exact byte length makes any change in wording, even of one character, fail here.
  EXPECT_EQ(help.size(), 1588u);
  // 24 line feeds and no trailing one make the 25 lines of the test's name.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 24);
  EXPECT_FALSE(help.ends_with('\n'));
  EXPECT_TRUE(help.starts_with("kuvo - run curated containers like apps\n\n  kuvo list            apps and their state\n"));
  EXPECT_NE(help.find("\n                       (kuvo remove --everything: every app, all its data and the data folder)\n"),
            std::string_view::npos);
  EXPECT_NE(help.find("\n  kuvo backup <app> [folder]    copy the app's data and settings into a folder\n"),
            std::string_view::npos);
  EXPECT_TRUE(help.ends_with(
      "  kuvo shelf forget <address>   take a shelf out, keep the apps added from it\n\n"
      "  <file> can be a web address that starts with https://"));
}

TEST(Help, EveryWayOfAskingWritesTheHelpTextAndALineFeed) {
  TempDir data;
  // A fresh TestHost each pass keeps the output of one form from adding to the next. Words after
  // "help" are ignored, not refused.
  for (const Line& line : {Line{}, Line{"help"}, Line{"--help"}, Line{"-h"}, Line{"help", "extra"}}) {
    TestHost test(data.path(), three_apps());
    kuvo::Host host = test.host();
    auto result = kuvo::run_command(host, line);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(test.output(), help_with_line_feed);
  }
}

TEST(Version, BothWordsWriteTheVersionLine) {
  TempDir data;
  for (const Line& line : {Line{"version"}, Line{"--version"}}) {
    TestHost test(data.path(), three_apps());
    kuvo::Host host = test.host();
    ASSERT_TRUE(kuvo::run_command(host, line).has_value());
    EXPECT_EQ(test.output(), "kuvo 0.2.0-alpha.15\n");
  }
  // version_line itself has no line feed; the command adds it on output.
  EXPECT_EQ(kuvo::version_line(), "kuvo 0.2.0-alpha.15");
}

TEST(UnknownWord, IsRefusedWithTheWholeHelpText) {
  TempDir data;
  // Matching is exact and case-sensitive; an empty word and an option in first place are
  // words like any other.
  for (const std::string word : {"HELP", "Help", "List", "LS", "lst", "", "--all", "-v", "list "}) {
    TestHost test(data.path(), three_apps());
    kuvo::Host host = test.host();
    auto result = kuvo::run_command(host, Line{word, "n8n"});
    ASSERT_FALSE(result.has_value()) << word;
    // The refusal carries the whole help text after a blank line, and nothing goes to the output,
    // so a caller that prints the error shows the help once.
    EXPECT_EQ(result.error(), "Unknown command \"" + word + "\".\n\n" + std::string(kuvo::help_text()));
    EXPECT_EQ(test.output(), "") << word;
  }
}

TEST(Dispatch, TheTableHoldsEveryWordInItsOrder) {
  const std::vector<std::vector<std::string>> expected = {
      {"list", "ls", "status"}, {"start", "install"}, {"open"},   {"stop"},
      {"remove"},               {"resume"},           {"logs"},   {"model"},
      {"backup"},               {"restore"},          {"doctor"}, {"setup"},
      {"update"},               {"check"},            {"add"},    {"forget"},
      {"shelf"},                {"help", "--help", "-h"},         {"version", "--version"},
  };
  auto table = kuvo::command_table();
  ASSERT_EQ(table.size(), expected.size());
  // Rows are compared by position, so this also pins the order of the table.
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::vector<std::string> words;
    for (std::string_view word : table[i].words) {
      // Rows pad their word lists with empty entries; those are skipped so only real words are
      // compared.
      if (!word.empty()) words.emplace_back(word);
    }
    EXPECT_EQ(words, expected[i]) << "row " << i + 1;
    EXPECT_NE(table[i].arm, nullptr);
  }
  // The words of one row share one arm, and no two rows share one.
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].arm, table[j].arm);
  }
}

TEST(Dispatch, EveryWordOfTheTableIsKnown) {
  TempDir data;
  // Keep the runtime out of reach: commands that ask for one find none, quickly.
  TempDir empty_bin;
  ScopedEnv path("PATH", empty_bin.path().string());
  // Any result other than an "Unknown command" error, success included, shows the word reached an
  // arm of its own.
  for (const kuvo::CommandRow& row : kuvo::command_table()) {
    for (std::string_view word : row.words) {
      if (word.empty()) continue;
      TestHost test(data.path(), three_apps());
      kuvo::Host host = test.host();
      // With an app that is not in the list, so that nothing is started or changed.
      auto result = kuvo::run_command(host, Line{std::string(word), "no-such-app"});
      if (!result) {
        EXPECT_FALSE(result.error().starts_with("Unknown command")) << word;
      }
    }
  }
}

TEST(AppArgument, WithoutAnAppGivesTheUsageWithTheWordAsTyped) {
  TempDir data;
  TestHost test(data.path(), three_apps());
  kuvo::Host host = test.host();
  for (const std::string word : {"install", "start", "stop", "logs"}) {
    auto result = kuvo::app_argument(host, Line{word});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Usage: kuvo " + word + " <app>");
  }
}

TEST(AppArgument, LooksTheSecondWordUpAndIgnoresTheRest) {
  TempDir data;
  TestHost test(data.path(), three_apps());
  kuvo::Host host = test.host();
  auto found = kuvo::app_argument(host, Line{"start", "gitea", "extra", "words"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->id, "gitea");
  // Pointer identity shows that app_argument gives the address of the entry in the host's list,
  // not a copy of it.
  EXPECT_EQ(*found, &test.recipes()[1]);

  // Lookup is case-sensitive: "Gitea" does not match "gitea".
  auto unknown = kuvo::app_argument(host, Line{"start", "Gitea"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Unknown app \"Gitea\". Choose: n8n, gitea, mine.");
}

TEST(FindApp, MatchesExactlyAndNamesEveryIdInListOrder) {
  const auto recipes = three_apps();
  auto found = kuvo::find_app(recipes, "mine");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, &recipes[2]);

  for (const std::string text : {"N8N", "n8n ", "", "min"}) {
    auto result = kuvo::find_app(recipes, text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), "Unknown app \"" + text + "\". Choose: n8n, gitea, mine.");
  }
  // An empty list still gives a sentence, with nothing between "Choose:" and the period.
  std::vector<kuvo::Recipe> none;
  EXPECT_EQ(kuvo::find_app(none, "x").error(), "Unknown app \"x\". Choose: .");
}

TEST(FindApp, TheFirstOfTwoEqualIdsWins) {
  auto recipes = three_apps();
  recipes.push_back(sample_recipe("gitea", 40000));
  // Duplicate ids are not refused; lookup takes the earlier entry at index 1, not the one appended
  // at index 3.
  EXPECT_EQ(*kuvo::find_app(recipes, "gitea"), &recipes[1]);
}

TEST(WriteLine, HelpOnABrokenOutputStillSucceeds) {
  TempDir data;
  TestHost test(data.path(), three_apps());
  kuvo::Host host = test.host();
  // Every write to this buffer fails; help and version still report success, so a failed write of
  // output does not become a command failure.
  kuvo::test::BrokenBuffer broken;
  std::ostream out(&broken);
  // Copies every member of the working host and swaps only the output stream.
  kuvo::Host broken_host{host.data_folder, host.recipes, host.runner, out, host.probe,
                         host.sleep,       host.fill_random, host.open_in_browser, host.os_word};
  EXPECT_TRUE(kuvo::run_command(broken_host, Line{"help"}).has_value());
  EXPECT_TRUE(kuvo::run_command(broken_host, Line{"version"}).has_value());
}

// One environment setting: nullopt means the variable is unset, which is not the same as an empty
// string. An expected nullopt means no data folder can be found.
struct DataFolderCase {
  std::optional<std::string> kuvo_home;
  std::optional<std::string> home;
  std::optional<fs::path> expected;
};

TEST(FindDataFolder, FollowsKuvoHomeThenHome) {
  // The cases show KUVO_HOME wins when set and non-empty and is taken as written, even when
  // relative. An empty KUVO_HOME counts as unset and HOME is used with a fixed folder name
  // appended. With HOME empty or unset as well, no folder results.
  const std::vector<DataFolderCase> cases = {
      {"/srv/kuvo data", "/home/ann", fs::path("/srv/kuvo data")},  // as it stands
      {"relative/place", std::nullopt, fs::path("relative/place")},
      {"", "/home/ann", fs::path("/home/ann/.vorlet")},
      {std::nullopt, "/home/ann", fs::path("/home/ann/.vorlet")},
      {std::nullopt, "/", fs::path("/.vorlet")},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const DataFolderCase& c : cases) {
    // Each pass sets or unsets both variables as its case says.
    ScopedEnv kuvo_home("KUVO_HOME", c.kuvo_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(kuvo::find_data_folder(), c.expected)
        << "KUVO_HOME=" << c.kuvo_home.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)");
  }
}

// Polls up to 500 times at 10 ms, about five seconds, until the file exists and is non-empty. The
// opener runs detached, so its record can appear only after open_address has returned.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ignored;
    if (fs::exists(path, ignored) && fs::file_size(path, ignored) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The opener is the system's program (xdg-open here); a script of that name first on PATH
// stands in for it and the browser, which cannot run here.
TEST(OpenAddress, StartsTheOpenerWithTheAddressAloneAndNullStreams) {
  TempDir bin;
  TempDir place;
  const fs::path record = place / "record";
  const fs::path done = place / "done";
  // The script records its argument count, its first argument and where its three standard
  // descriptors point. It writes the second marker file last, so once that file appears the record
  // is complete.
  kuvo::test::write_script(bin / "xdg-open",
                           "#!/bin/sh\n"
                           "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
                           "err=$(readlink /proc/$$/fd/2)\n"
                           "printf '%s\\n' \"$#\" \"$1\" \"$in\" \"$out\" \"$err\" > '" +
                               record.string() + "'\necho ok > '" + done.string() + "'\n");
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const auto started = std::chrono::steady_clock::now();
  // The space, query and ampersand check that the address reaches the opener as one argument,
  // unchanged.
  auto result = kuvo::open_address("http://127.0.0.1:35678/a b?c=1&d");
  ASSERT_TRUE(result.has_value()) << result.error();
  // Returning within a second shows the call does not wait for the opener.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_TRUE(wait_for_file(done));
  // One argument, the address as given, and all three descriptors on /dev/null.
  EXPECT_EQ(kuvo::test::read_file(record),
            "1\nhttp://127.0.0.1:35678/a b?c=1&d\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST(OpenAddress, TheOpenerStartsWithSigpipeAtItsDefault) {
  // The command-line program ignores SIGPIPE for itself; the opener must not inherit that.
  TempDir bin;
  TempDir place;
  const fs::path record = place / "record";
  // The script copies the hexadecimal SigIgn mask from its status file into a side file and
  // renames it, so the test never reads a half-written record.
  kuvo::test::write_script(bin / "xdg-open", "#!/bin/sh\nsed -n 's/^SigIgn:\\t//p' /proc/$$/status > '" +
                                                 record.string() + ".part'\nmv '" + record.string() + ".part' '" +
                                                 record.string() + "'\n");
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  // Ignores SIGPIPE in this process, as the command-line program does, and restores the previous
  // handler right after the call.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto result = kuvo::open_address("http://127.0.0.1:1/");
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(wait_for_file(record));
  // SigIgn is hexadecimal, and bit SIGPIPE-1 is set when the signal is ignored. With SIGPIPE 13 on
  // Linux that is bit 12, value 0x1000, which must be clear in the child.
  const unsigned long long ignored = std::stoull(kuvo::test::read_file(record), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(OpenAddress, DoesNotWaitForTheOpener) {
  TempDir bin;
  // The opener lives three seconds; returning in under two shows it is not awaited.
  kuvo::test::write_script(bin / "xdg-open", "#!/bin/sh\nexec sleep 3\n");
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(kuvo::open_address("http://127.0.0.1:1/").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(OpenAddress, AMissingOpenerGivesTheSystemsError) {
  TempDir bin;
  // PATH names only an empty folder, so the opener cannot be found and the error is the system's
  // text for ENOENT with its number.
  ScopedEnv path("PATH", bin.path().string());
  auto result = kuvo::open_address("http://127.0.0.1:1/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

}  // namespace
