// The program `kuvo` as a user runs it: exit statuses, what goes to standard output and
// what to standard error, and where the data folder is found.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "kuvo/kuvo.hpp"
#include "kuvo_process.hpp"
#include "recipe_texts.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using kuvo::test::FakeRuntime;
using kuvo::test::KuvoRun;
using kuvo::test::KuvoStreams;
using kuvo::test::ListingStyle;
using kuvo::test::RecipeText;
using kuvo::test::run_kuvo;
using kuvo::test::ScopedEnv;
using kuvo::test::TempDir;
using kuvo::test::write_file;

namespace {

const std::string help = std::string(kuvo::help_text()) + "\n";

// A recipe that may be added: its own id, port and names.
std::string added_recipe(const std::string& id, std::uint16_t port) {
  return RecipeText{.id = id,
                    .port = port,
                    .name = "Added " + id,
                    .category = "Test",
                    .summary = "\"An app added for a test.\"",
                    .image = "localhost/kuvo-test:1",
                    .inner_port = 8080,
                    .ready = "/health",
                    .open = "/",
                    .top_name = true,
                    .data_volume = false}
      .text();
}

// Every test runs with a data folder of its own, named through KUVO_HOME.
class KuvoCli : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv kuvo_home{"KUVO_HOME", home.path().string()};
};

TEST_F(KuvoCli, WithoutArgumentsWritesTheHelp) {
  KuvoRun run = run_kuvo({});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, help);
  EXPECT_EQ(run.err, "");
}

TEST_F(KuvoCli, HelpAndVersionWords) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{{"help"}, help},
                                         {{"--help"}, help},
                                         {{"-h"}, help},
                                         {{"version"}, "kuvo 0.2.0-alpha.15\n"},
                                         {{"--version", "more"}, "kuvo 0.2.0-alpha.15\n"}}) {
    KuvoRun run = run_kuvo(c.args);
    EXPECT_EQ(run.status, 0) << c.args[0];
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.err, "") << c.args[0];
  }
}

TEST_F(KuvoCli, HelpAndVersionNeverAskTheRuntime) {
  FakeRuntime fake;
  fake.install("podman");
  fake.install("docker");
  fake.activate();
  for (const std::string word : {"help", "version", "nonsense"}) (void)run_kuvo({word});
  (void)run_kuvo({});
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(KuvoCli, AnUnknownWordIsAnErrorWithTheWholeHelpAfterOnePrefix) {
  for (const std::string word : {"frobnicate", "HELP", "List", ""}) {
    KuvoRun run = run_kuvo({word});
    EXPECT_EQ(run.status, 1) << word;
    EXPECT_EQ(run.out, "") << word;
    EXPECT_EQ(run.err, "kuvo: Unknown command \"" + word + "\".\n\n" + help) << word;
  }
}

// What the user typed and the names of files the program found reach the terminal with
// their control characters written out, as addresses do: an escape sequence in them
// neither retitles the window nor clears the screen.
TEST_F(KuvoCli, TypedTextsAndFileNamesAreWrittenOutInSentences) {
  const std::string payload = "\x1b]0;owned\x07\x1b[2J";
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J";
  write_file(home / "recipes" / ("a" + payload + ".yaml"), "this is: [not a recipe\n");
  const TempDir backups;
  FakeRuntime fake;
  fake.install("podman");
  fake.answer_listing("podman", ListingStyle::podman_5, {});
  fake.activate();
  const std::string problem = "kuvo: The recipe a" + shown + ".yaml is not used: ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"start", "n8n" + payload}, "kuvo: Unknown app \"n8n" + shown + "\". Choose: n8n, gitea, open-webui, ollama.\n"},
      {{"check", "/missing/x" + payload + ".yaml"},
       "kuvo: /missing/x" + shown + ".yaml could not be read: " + kuvo::os_error_text(ENOENT) + "\n"},
      {{"model", "llama" + payload}, "kuvo: \"llama" + shown + "\" is not the name of a model. Names look like "
                                     "llama3.2:3b.\n"},
      {{"restore", "n8n", (backups / ("b" + payload)).string()},
       "kuvo: " + (backups / ("b" + shown)).string() +
           " is not there. Name the folder of a backup of n8n: kuvo restore n8n <folder>\n"},
      {{"frob" + payload}, "kuvo: Unknown command \"frob" + shown + "\".\n\n" + help},
  };
  for (const auto& [args, said] : cases) {
    const KuvoRun run = run_kuvo(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_TRUE(run.err.starts_with(problem)) << run.err;
    const std::string after = run.err.substr(run.err.find('\n') + 1);
    EXPECT_EQ(after, said) << args[0];
  }
}

TEST_F(KuvoCli, NoHomeAtAll) {
  for (const auto& [kuvo_home_value, home_value] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"", ""}, {"", std::nullopt}, {std::nullopt, ""}}) {
    ScopedEnv kuvo_home_env("KUVO_HOME", kuvo_home_value);
    ScopedEnv home_env("HOME", home_value);
    KuvoRun run = run_kuvo({"version"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kuvo: no home directory was found. Set KUVO_HOME.\n");
  }
}

TEST_F(KuvoCli, RefusedRecipesAreToldBeforeTheCommandRuns) {
  write_file(home / "recipes/b.yaml", "this is: [not a recipe\n");
  write_file(home / "recipes/a.yaml", added_recipe("n8n", 40001));  // a built-in id
  write_file(home / "recipes/notes.txt", "ignored\n");
  KuvoRun run = run_kuvo({"version"}, KuvoStreams{.stderr_to_stdout = true});
  EXPECT_EQ(run.status, 0);
  const std::string first =
      "kuvo: The recipe a.yaml is not used: The id \"n8n\" belongs to n8n, which is built in. Choose another id.\n";
  ASSERT_TRUE(run.out.starts_with(first)) << run.out;
  const std::string rest = run.out.substr(first.size());
  EXPECT_TRUE(rest.starts_with("kuvo: The recipe b.yaml is not used: ")) << rest;
  EXPECT_TRUE(rest.ends_with("\nkuvo 0.2.0-alpha.15\n")) << rest;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3);

  // Kept apart, the problems are on standard error and the command's output alone on
  // standard output.
  KuvoRun apart = run_kuvo({"version"});
  EXPECT_EQ(apart.out, "kuvo 0.2.0-alpha.15\n");
  EXPECT_TRUE(apart.err.starts_with(first));
}

// Which folder is used shows in the recipes it loads.
TEST_F(KuvoCli, KuvoHomeIsTakenAsItStandsAndAnEmptyOneFallsBackToHome) {
  TempDir user;
  write_file(home / "recipes/one.yaml", added_recipe("from-kuvo-home", 40011));
  write_file(home / ".vorlet/recipes/one.yaml", added_recipe("not-this-one", 40012));
  write_file(user / ".vorlet/recipes/one.yaml", added_recipe("from-home", 40013));
  FakeRuntime fake;
  fake.install("podman");
  fake.answer_listing("podman", ListingStyle::podman_5, {});
  fake.activate();
  ScopedEnv home_env("HOME", user.path().string());

  KuvoRun named = run_kuvo({"list"});
  EXPECT_EQ(named.status, 0);
  EXPECT_NE(named.out.find("\nfrom-kuvo-home not installed  http://127.0.0.1:40011/\n"), std::string::npos)
      << named.out;
  EXPECT_EQ(named.out.find("not-this-one"), std::string::npos);
  EXPECT_EQ(named.out.find("from-home "), std::string::npos);

  ScopedEnv empty("KUVO_HOME", "");
  KuvoRun fallback = run_kuvo({"list"});
  EXPECT_EQ(fallback.status, 0);
  EXPECT_NE(fallback.out.find("\nfrom-home    not installed  http://127.0.0.1:40013/\n"), std::string::npos)
      << fallback.out;
  EXPECT_EQ(fallback.out.find("from-kuvo-home"), std::string::npos);
}

TEST_F(KuvoCli, ListWithAFakeRuntime) {
  write_file(home / "recipes/mine.yaml", added_recipe("mine", 40021));
  write_file(home / "apps/mine/.env", "# Settings of mine\nVORLET_PORT=40022\n");
  FakeRuntime fake;
  fake.install("podman");
  fake.answer_listing("podman", ListingStyle::podman_4,
                      {{"vorlet-gitea", "exited", {{"vorlet.app", "gitea"}}}, {"vorlet-mine", "created", {}}});
  fake.activate();
  KuvoRun run = run_kuvo({"ls"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "APP          STATE          ADDRESS\n"
            "n8n          not installed  http://127.0.0.1:35678/\n"
            "gitea        exited         http://127.0.0.1:33009/\n"
            "open-webui   not installed  http://127.0.0.1:33000/\n"
            "ollama       not installed  http://127.0.0.1:31434/\n"
            "mine         created        http://127.0.0.1:40022/\n");
}

TEST_F(KuvoCli, ListWithoutARuntimeSucceedsAndSaysWhy) {
  FakeRuntime fake;
  fake.install("podman");
  fake.install("docker");
  fake.answer("podman", {"ps"}, kuvo::test::FakeAnswer::fails(125, "Error: no connection"));
  fake.answer("docker", {"ps"}, kuvo::test::FakeAnswer::fails(1, "Cannot connect"));
  fake.activate();
  KuvoRun run = run_kuvo({"status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("\nn8n          unknown        http://127.0.0.1:35678/\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("/\n\nNo usable container runtime was found.\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("Start it and try again.\n")) << run.out;
}

// A runtime whose listing floods one of its streams: the list keeps a bounded part of it,
// tells in one sentence what happened (a stream past its bound is no sign of a runtime
// that is not running), quotes a runaway line in a readable length, and stays small.
TEST_F(KuvoCli, ListAgainstARuntimeThatFloodsAStreamStaysSmallAndSaysWhatHappened) {
  struct Case {
    std::string what;
    std::string listing;  // the shell commands of the fake "podman ps"
    std::string podman_line;
  };
  const std::string hint = " Start it with: podman machine start (the first time: podman machine init)";
  const std::vector<Case> cases = {
      {"200 MB of output", "head -c 200000000 /dev/zero; exit 0",
       "  Podman is installed but did not answer (it wrote more than 40 MB of output and was stopped there)." + hint},
      {"200 MB of errors, then a last line", "head -c 200000000 /dev/zero >&2; printf '\\nError: last words\\n' >&2; exit 125",
       "  Podman is installed but not running." + hint + "\n    It said: Error: last words"},
      {"an error line of 10 MB", "head -c 10000000 /dev/zero | tr '\\0' x >&2; exit 125",
       "  Podman is installed but not running." + hint + "\n    It said: " + std::string(300, 'x') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRuntime fake;
    fake.install("docker");
    fake.answer("docker", {"ps"}, kuvo::test::FakeAnswer::fails(1, "Cannot connect"));
    fake.link_tool("head");
    fake.link_tool("tr");
    kuvo::test::write_script(fake.bin_folder() / "podman", "#!/bin/sh\n" + c.listing + "\n");
    fake.activate();
    const auto started = std::chrono::steady_clock::now();
    KuvoRun run = run_kuvo({"list"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\nn8n          unknown        http://127.0.0.1:35678/\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nNo usable container runtime was found.\n" + c.podman_line +
                           "\n  Docker is installed but not running."),
              std::string::npos)
        << run.out.substr(0, 2000);
    EXPECT_LT(run.out.size(), 2000u);
    if (!KUVO_TEST_SANITIZED) {
      EXPECT_LT(kuvo::test::largest_child_kib(), 64 * 1024);
    }
  }
}

TEST_F(KuvoCli, ClosedOrBrokenStreamsDoNotStopTheProgram) {
  // Standard output closed before the start: its writes go nowhere, nothing fails.
  KuvoRun closed_out = run_kuvo({"help"}, KuvoStreams{.close_stdout = true});
  EXPECT_EQ(closed_out.status, 0);
  EXPECT_EQ(closed_out.err, "");

  // Every stream closed, and an error to tell: still the right status.
  KuvoRun all_closed =
      run_kuvo({"nonsense"}, KuvoStreams{.close_stdin = true, .close_stdout = true, .close_stderr = true});
  EXPECT_EQ(all_closed.status, 1);

  // Input and output closed: the error still reaches standard error, whole.
  KuvoRun err_only = run_kuvo({"nonsense"}, KuvoStreams{.close_stdin = true, .close_stdout = true});
  EXPECT_EQ(err_only.status, 1);
  EXPECT_EQ(err_only.err, "kuvo: Unknown command \"nonsense\".\n\n" + help);

  // A closed stream is opened on the null device before anything else can take its
  // number: seen from a child program that the list starts.
  TempDir bin;
  const fs::path seen = bin / "seen";
  kuvo::test::write_script(bin / "podman",
                           "#!/bin/sh\nfor fd in 0 1 2; do readlink /proc/$PPID/fd/$fd || echo closed; done > '" +
                               seen.string() + "'\n");
  {
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    KuvoRun listed = run_kuvo({"list"}, KuvoStreams{.close_stdin = true, .close_stdout = true});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    // Standard error stays the pipe that run_kuvo reads.
    EXPECT_TRUE(kuvo::test::read_file(seen).starts_with("/dev/null\n/dev/null\npipe:"));
  }

  // A pipe that nobody reads any more: the write fails instead of ending the process.
  KuvoRun broken = run_kuvo({"help"}, KuvoStreams{.stdout_to_closed_pipe = true});
  EXPECT_EQ(broken.status, 0);
  EXPECT_EQ(broken.err, "");
}

}  // namespace
