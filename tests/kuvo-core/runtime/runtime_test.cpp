// Runtime choice and container listing, against fake runtimes on PATH.
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include "fake_runtime.hpp"
#include "kuvo/host.hpp"
#include "kuvo/runtime.hpp"

namespace kuvo {

// gtest prints ContainerEntry values in failure messages through this function; it lives in kuvo
// so that argument-dependent lookup finds it.
void PrintTo(const ContainerEntry& entry, std::ostream* os) {
  *os << "{state \"" << entry.state << "\", fingerprint \"" << entry.fingerprint << "\"}";
}

namespace {

using test::FakeAnswer;
using test::FakeContainer;
using test::FakeRuntime;
using test::ListingStyle;

// Sixteen hex digits, used as a recipe fingerprint that parse_container_list should keep whole.
const std::string fp = "0123456789abcdef";
// Starts with a space because it is appended directly after Podman's reason sentence.
const std::string podman_hint = " Start it with: podman machine start (the first time: podman machine init)";

// The listing asks for name, state and labels separated by tabs; parse_container_list splits each
// line on those tabs.
std::vector<std::string> listing_args() {
  return {"ps", "-a", "--format", "{{.Names}}\t{{.State}}\t{{.Labels}}"};
}

// ---------------------------------------------------------------------------------------
// Reading the listing.

struct ParseCase {
  const char* what;
  std::string output;
  ContainerList expected;
};

// Names each case by its what text in gtest's output.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }

class ParseContainerList : public testing::TestWithParam<ParseCase> {};

// The whole parsed map is compared, so extra or missing containers fail the case too.
TEST_P(ParseContainerList, ReadsNameStateAndFingerprint) {
  EXPECT_EQ(parse_container_list(GetParam().output), GetParam().expected) << GetParam().what;
}

// The cases fix the rules: the fingerprint comes from the first "vorlet.recipe" in the labels,
// only when it is directly followed by = or :, and it runs over hex digits up to the first other
// character ("12ab-cd34" gives "12ab"); the labels field is the rest of the line, tabs included;
// the first comma-separated name is trimmed; lines without a tab are skipped; a trailing \r is
// dropped; a repeated name keeps its later line.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseContainerList,
    testing::Values(
        ParseCase{"comma list", "vorlet-n8n\tRunning\tvorlet.app=n8n,vorlet.recipe=" + fp + "\n",
                  {{"vorlet-n8n", {"running", fp}}}},
        ParseCase{"bracketed map", "vorlet-n8n\tRunning\tmap[vorlet.app:n8n vorlet.recipe:" + fp + "]\n",
                  {{"vorlet-n8n", {"running", fp}}}},
        ParseCase{"upper-case digits", "a\trunning\tvorlet.recipe=ABCDEF01\n", {{"a", {"running", "ABCDEF01"}}}},
        ParseCase{"no key", "a\trunning\tvorlet.app=n8n\n", {{"a", {"running", ""}}}},
        ParseCase{"longer key", "a\trunning\tvorlet.recipex=" + fp + "\n", {{"a", {"running", ""}}}},
        ParseCase{"only the first occurrence", "a\trunning\tvorlet.recipe.old=1,vorlet.recipe=" + fp + "\n",
                  {{"a", {"running", ""}}}},
        ParseCase{"digits end at the first other character", "a\trunning\tvorlet.recipe=12ab-cd34\n",
                  {{"a", {"running", "12ab"}}}},
        ParseCase{"no digits", "a\trunning\tvorlet.recipe=xyz\n", {{"a", {"running", ""}}}},
        ParseCase{"labels field keeps its tabs", "a\trunning\tx=1\tvorlet.recipe=ff\n", {{"a", {"running", "ff"}}}},
        ParseCase{"no labels field", "a\texited\n", {{"a", {"exited", ""}}}},
        ParseCase{"first of several names, trimmed", " vorlet-n8n ,n8n-alias\tcreated\t\n",
                  {{"vorlet-n8n", {"created", ""}}}},
        ParseCase{"lines without a tab and empty lines are skipped", "\nheader line\n\na\trunning\t\n\n",
                  {{"a", {"running", ""}}}},
        ParseCase{"carriage returns before line feeds", "a\trunning\tvorlet.recipe=ff\r\nb\texited\t\r\n",
                  {{"a", {"running", "ff"}}, {"b", {"exited", ""}}}},
        ParseCase{"last line without a line feed", "a\trunning\nb\texited", {{"a", {"running", ""}}, {"b", {"exited", ""}}}},
        ParseCase{"the later of two lines wins", "a\texited\tvorlet.recipe=01\na\trunning\tvorlet.recipe=02\n",
                  {{"a", {"running", "02"}}}},
        ParseCase{"nothing", "", {}}));

struct StateCase {
  std::string field;
  std::string state;
};

// Quotes the field so cases made of blanks stay visible.
void PrintTo(const StateCase& c, std::ostream* os) { *os << '"' << c.field << '"'; }

class StateColumn : public testing::TestWithParam<StateCase> {};

TEST_P(StateColumn, IsOneLowerCaseStateWord) {
  // The field sits between a name and a labels column, as it would in real output.
  ContainerList list = parse_container_list("a\t" + GetParam().field + "\tx=1\n");
  ASSERT_TRUE(list.contains("a"));
  EXPECT_EQ(list["a"].state, GetParam().state) << GetParam().field;
}

// The state becomes a single lower-case word: any "Up …" status counts as running unless it
// carries "(Paused)", "Exited (137) …" counts as exited, and an empty field stays empty.
INSTANTIATE_TEST_SUITE_P(
    States, StateColumn,
    testing::Values(
        // Docker and newer Podman print the state word itself.
        StateCase{"running", "running"}, StateCase{"Running", "running"}, StateCase{"  EXITED ", "exited"},
        StateCase{"created", "created"}, StateCase{"paused", "paused"},
        // Older Podman prints a human status in the same column.
        StateCase{"Up 6 seconds ago", "running"}, StateCase{"Up Less than a second ago", "running"},
        StateCase{"up 2 hours ago", "running"}, StateCase{"Up", "running"},
        StateCase{"Up 5 minutes (Paused)", "paused"}, StateCase{"Exited (137) 2 seconds ago", "exited"},
        StateCase{"Exited (0) About a minute ago", "exited"}, StateCase{"Created", "created"},
        StateCase{"Paused", "paused"}, StateCase{"Stopping", "stopping"}, StateCase{"", ""}));

// ---------------------------------------------------------------------------------------
// The listing call, run for real against the fake programs.

class RuntimeTest : public testing::Test {
 protected:
  // Puts the fake programs on PATH before each test.
  void SetUp() override { fake.activate(); }

  FakeRuntime fake;
  ProgramRunner runner{true};
};

// One running and one exited container, each with an app label and a recipe label.
const std::vector<FakeContainer> two_containers = {
    {"vorlet-n8n", "running", {{"vorlet.app", "n8n"}, {"vorlet.recipe", fp}}},
    {"vorlet-db", "exited", {{"vorlet.app", "db"}, {"vorlet.recipe", "00ff"}}},
};

// The same two containers, printed in each of the three output styles, read back as the same list.
TEST_F(RuntimeTest, ListsContainersInEveryStyle) {
  fake.install("podman");
  for (ListingStyle style : {ListingStyle::podman_5, ListingStyle::podman_4, ListingStyle::docker}) {
    fake.answer_listing("podman", style, two_containers);
    auto listed = list_containers(runner, "podman");
    ASSERT_TRUE(listed.has_value());
    ContainerList expected = {{"vorlet-n8n", {"running", fp}}, {"vorlet-db", {"exited", "00ff"}}};
    EXPECT_EQ(*listed, expected) << test::listing_output(style, two_containers);
  }
  auto calls = fake.calls("podman");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, listing_args());
  // 33 = 10 for {{.Names}} + 1 tab + 10 for {{.State}} + 1 tab + 11 for {{.Labels}}.
  EXPECT_EQ(calls[0].args[3].size(), 33u);
}

// A failure with text becomes NotRunning with an "It said" line, its trailing blank lines dropped;
// a silent exit or a kill gives NotRunning with no text; a program that cannot be found gives
// NotInstalled.
TEST_F(RuntimeTest, ListingProblems) {
  fake.install("podman");
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: cannot connect to Podman\n\n"));
  EXPECT_EQ(list_containers(runner, "podman"),
            (std::unexpected<RuntimeProblem>(NotRunning{"\n    It said: Error: cannot connect to Podman"})));

  fake.answer("podman", {"ps"}, FakeAnswer::exits(1));
  EXPECT_EQ(list_containers(runner, "podman"), (std::unexpected<RuntimeProblem>(NotRunning{""})));

  fake.answer("podman", {"ps"}, FakeAnswer::killed_by(9));
  EXPECT_EQ(list_containers(runner, "podman"), (std::unexpected<RuntimeProblem>(NotRunning{""})));

  // Output that cannot be read is no error: the list is empty or partial.
  fake.answer("podman", {"ps"}, FakeAnswer::prints("some text\nwithout tabs\nvorlet-a\trunning\n"));
  EXPECT_EQ(list_containers(runner, "podman"), (ContainerList{{"vorlet-a", {"running", ""}}}));

  fake.uninstall("podman");
  // NotInstalled is expected only when no podman can be found in any folder the runner searches.
  ASSERT_TRUE(fake.really_missing("podman"));
  EXPECT_EQ(list_containers(runner, "podman"), (std::unexpected<RuntimeProblem>(NotInstalled{})));
}

// ---------------------------------------------------------------------------------------
// The choice.

TEST_F(RuntimeTest, PodmanAnsweringLeavesDockerUntried) {
  // Podman is asked first; when its listing works, docker is never called.
  fake.install("podman");
  fake.install("docker");
  fake.answer_listing("podman", ListingStyle::podman_4, two_containers);
  fake.answer_listing("docker", ListingStyle::docker, {});
  auto choice = find_runtime(runner);
  ASSERT_TRUE(choice.has_value()) << choice.error();
  EXPECT_EQ(choice->kind, (RuntimeKind{"podman", "Podman"}));
  EXPECT_EQ(choice->containers.at("vorlet-n8n"), (ContainerEntry{"running", fp}));
  EXPECT_TRUE(fake.calls("docker").empty());
}

// When Podman's listing fails, Docker's is tried with the same arguments, and its list and display
// name become the choice.
TEST_F(RuntimeTest, DockerIsChosenWhenPodmanFails) {
  fake.install("podman");
  fake.install("docker");
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: no connection"));
  fake.answer_listing("docker", ListingStyle::docker, two_containers);
  auto choice = find_runtime(runner);
  ASSERT_TRUE(choice.has_value()) << choice.error();
  EXPECT_EQ(choice->kind.program, "docker");
  EXPECT_EQ(choice->kind.display_name, "Docker");
  EXPECT_EQ(choice->containers.size(), 2u);
  ASSERT_EQ(fake.calls("docker").size(), 1u);
  EXPECT_EQ(fake.calls("docker")[0].args, listing_args());
}

// One line per runtime, Podman first, each with its hint and an indented "It said" line, then a
// closing line that asks the user to start a runtime.
TEST_F(RuntimeTest, BothFailing) {
  fake.install("podman");
  fake.install("docker");
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: no connection"));
  fake.answer("docker", {"ps"}, FakeAnswer::fails(1, "Cannot connect to the Docker daemon"));
  EXPECT_EQ(find_runtime(runner).error(),
            "No usable container runtime was found.\n"
            "  Podman is installed but not running." + podman_hint + "\n    It said: Error: no connection\n"
            "  Docker is installed but not running. Start the Docker service.\n"
            "    It said: Cannot connect to the Docker daemon\n"
            "Start it and try again.");

  // A missing podman is described in one line without a hint.
  fake.uninstall("podman");
  EXPECT_EQ(find_runtime(runner).error(),
            "No usable container runtime was found.\n"
            "  Podman is not installed.\n"
            "  Docker is installed but not running. Start the Docker service.\n"
            "    It said: Cannot connect to the Docker daemon\n"
            "Start it and try again.");
}

// A user outside the group that owns Docker's socket is refused every call: that is told
// with its mend, not as a Docker that is not running.
TEST_F(RuntimeTest, DockerThatRefusesThisUserIsNotAllowedRatherThanStopped) {
  // A permission refusal from docker is reported as NotAllowed with the group command; when podman
  // is missing as well, the closing line asks for a new login.
  fake.install("podman");
  fake.install("docker");
  const std::string refused =
      "Got permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock: "
      "Get \"http://%2Fvar%2Frun%2Fdocker.sock/v1.24/containers/json?all=1\": dial unix /var/run/docker.sock: "
      "connect: permission denied";
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: no connection"));
  fake.answer("docker", {"ps"}, FakeAnswer::fails(1, refused));
  const std::string docker_line =
      "  Docker is installed, but this user may not use it. Add the user to the group docker (sudo usermod -aG docker "
      "$USER), then log out and in again.\n    It said: " + refused + "\n";
  EXPECT_EQ(find_runtime(runner).error(),
            "No usable container runtime was found.\n"
            "  Podman is installed but not running." + podman_hint + "\n    It said: Error: no connection\n" +
                docker_line + "Start it and try again.");
  EXPECT_EQ(list_containers(runner, "docker").error(), RuntimeProblem(NotAllowed{"\n    It said: " + refused}));

  // Podman's refusals are its own: they stay "not running".
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, refused));
  // The same refusal text from podman is still treated as not running.
  EXPECT_TRUE(std::holds_alternative<NotRunning>(list_containers(runner, "podman").error()));

  fake.uninstall("podman");
  // Skipped when a podman is found in one of the runner's fixed folders, since podman then cannot
  // be made to look uninstalled.
  if (!fake.really_missing("podman")) GTEST_SKIP() << "a podman lies in one of the runner's fixed folders";
  EXPECT_EQ(find_runtime(runner).error(),
            "No usable container runtime was found.\n  Podman is not installed.\n" + docker_line +
                "Try again after the new login.");
}

// With neither runtime present, the closing line points at setup, and podman_is_installed is
// false.
TEST_F(RuntimeTest, BothMissing) {
  if (!fake.really_missing("docker")) GTEST_SKIP() << "a real docker lies in one of the runner's fixed folders";
  EXPECT_EQ(find_runtime(runner).error(),
            "No usable container runtime was found.\n"
            "  Podman is not installed.\n"
            "  Docker is not installed.\n"
            "Set it up with: kuvo setup");
  EXPECT_FALSE(podman_is_installed(runner));
}

// The problems are given Podman first, then Docker; the closing line depends on the set of
// problems, and any Refused replaces the whole sentence.
TEST(NoRuntimeSentence, EveryProblemInTableOrder) {
  // As the user sees it when Docker is missing and Podman's listing fails with an error line.
  std::vector<RuntimeProblem> problems = {NotRunning{"\n    It said: Error: unable to connect"}, NotInstalled{}};
  EXPECT_EQ(no_runtime_sentence(problems),
            "No usable container runtime was found.\n"
            "  Podman is installed but not running. Start it with: podman machine start (the first time: podman "
            "machine init)\n"
            "    It said: Error: unable to connect\n"
            "  Docker is not installed.\n"
            "Start it and try again.");

  problems = {NotInstalled{}, NotInstalled{}};
  EXPECT_EQ(no_runtime_sentence(problems),
            "No usable container runtime was found.\n  Podman is not installed.\n  Docker is not installed.\n"
            "Set it up with: kuvo setup");

  // NoAnswer puts its text in parentheses after "did not answer".
  problems = {NotRunning{""}, NoAnswer{"no answer in time"}};
  EXPECT_EQ(no_runtime_sentence(problems),
            "No usable container runtime was found.\n"
            "  Podman is installed but not running." + podman_hint + "\n"
            "  Docker is installed but did not answer (no answer in time). Start the Docker service.\n"
            "Start it and try again.");

  // NoAnswer's text is shown as given, an operating system error included.
  problems = {NotInstalled{}, NoAnswer{"Permission denied (os error 13)"}};
  EXPECT_TRUE(no_runtime_sentence(problems).ends_with("(Permission denied (os error 13)). Start the Docker service.\n"
                                                      "Start it and try again."));

  // A listing this program could not even run says nothing of the runtime.
  problems = {NotRunning{""}, Refused{EMFILE}};
  EXPECT_EQ(no_runtime_sentence(problems),
            "The container runtime could not be asked: the system refuses this program the open files or the "
            "process that asking it takes (Too many open files (os error 24)). Raise the limit of open files "
            "(ulimit -n) or close other programs, then try again.");
}

// reason_line picks the first runtime line that explains the failure, without its "It said" part;
// when both runtimes are missing it joins the heading with the setup advice, and it leaves the
// Refused sentence unchanged.
TEST(ReasonLine, TheLineOfTheNoRuntimeSentenceThatSaysWhy) {
  using Problems = std::vector<RuntimeProblem>;
  const std::vector<std::pair<Problems, std::string>> cases = {
      {{NoAnswer{"no answer in time"}, NotInstalled{}},
       "Podman is installed but did not answer (no answer in time)." + podman_hint},
      {{NotRunning{"\n    It said: Error: unable to connect"}, NotRunning{""}},
       "Podman is installed but not running." + podman_hint},
      {{NotInstalled{}, NotRunning{"\n    It said: Cannot connect"}},
       "Docker is installed but not running. Start the Docker service."},
      {{NotInstalled{}, NotInstalled{}}, "No usable container runtime was found. Set it up with: kuvo setup"},
      {{NotRunning{""}, Refused{EMFILE}}, no_runtime_sentence(Problems{Refused{EMFILE}})},
  };
  for (const auto& [problems, reason] : cases) EXPECT_EQ(reason_line(no_runtime_sentence(problems)), reason);
  // Any other sentence stays as it is.
  EXPECT_EQ(reason_line("\"podman stop x\" failed.\n    It said: no"), "\"podman stop x\" failed.\n    It said: no");
}

// Any program other than podman gets Docker's hint.
TEST(RuntimeStartHint, PerProgram) {
  EXPECT_EQ(runtime_start_hint("podman"), podman_hint);
  EXPECT_EQ(runtime_start_hint("docker"), " Start the Docker service.");
  EXPECT_EQ(runtime_start_hint("anything"), " Start the Docker service.");
}

// A working Docker is not enough for backups; failing runtimes give the usual sentence; a working
// Podman gives its choice.
TEST_F(RuntimeTest, RequirePodman) {
  fake.install("podman");
  fake.install("docker");
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: no connection"));
  fake.answer_listing("docker", ListingStyle::docker, {});
  EXPECT_EQ(require_podman(runner).error(),
            "Backups need Podman. Docker has no command to copy an app's data volumes.");

  fake.answer("docker", {"ps"}, FakeAnswer::fails(1, "down"));
  EXPECT_TRUE(require_podman(runner).error().starts_with("No usable container runtime was found.\n"));

  fake.answer_listing("podman", ListingStyle::podman_5, two_containers);
  auto choice = require_podman(runner);
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->kind.program, "podman");
  EXPECT_EQ(choice->containers.size(), 2u);
}

// A failing listing still counts as installed; only a missing program counts as not installed.
TEST_F(RuntimeTest, PodmanIsInstalled) {
  fake.install("podman");
  fake.answer_listing("podman", ListingStyle::podman_5, {});
  EXPECT_TRUE(podman_is_installed(runner));
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: no connection"));
  EXPECT_TRUE(podman_is_installed(runner));
  fake.uninstall("podman");
  EXPECT_FALSE(podman_is_installed(runner));
}

// Only the exact lower-case word "linux" skips the machine; the comparison is case-sensitive, so
// "Linux" needs one.
TEST(NeedsPodmanMachine, EverywhereButLinux) {
  EXPECT_FALSE(needs_podman_machine("linux"));
  EXPECT_TRUE(needs_podman_machine("macos"));
  EXPECT_TRUE(needs_podman_machine("windows"));
  EXPECT_TRUE(needs_podman_machine("Linux"));
}

// On Linux, prepare_runtime makes one choice (podman, then docker) and no machine call, so
// together with the find_runtime call below there are four listing calls.
TEST_F(RuntimeTest, PrepareOnLinuxNeverTouchesPodmansMachine) {
  fake.install("podman");
  fake.install("docker");
  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: no connection"));
  fake.answer("podman", {"machine", "list"}, FakeAnswer::prints("podman-machine-default\n"));
  fake.answer("docker", {"ps"}, FakeAnswer::fails(1, "Cannot connect to the Docker daemon"));
  std::ostringstream out;
  // No apps folder: a machine could even be created, were this not Linux.
  Host host{fake.folder() / "data", {}, runner, out, {}, {}, {}, {}, "linux"};

  auto prepared = prepare_runtime(host);
  // A second, direct choice gives the sentence prepare_runtime must match.
  std::string first = find_runtime(runner).error();
  EXPECT_EQ(prepared.error(), first);
  EXPECT_EQ(out.str(), "");
  for (const auto& call : fake.calls()) EXPECT_EQ(call.args, listing_args()) << call.program << " " << call.joined();
  EXPECT_EQ(fake.calls().size(), 4u);
}

// On Linux, a working Podman's choice is returned directly.
TEST_F(RuntimeTest, PrepareOnLinuxGivesTheWorkingRuntime) {
  fake.install("podman");
  fake.answer_listing("podman", ListingStyle::podman_4, two_containers);
  std::ostringstream out;
  Host host{fake.folder() / "data", {}, runner, out, {}, {}, {}, {}, "linux"};
  auto prepared = prepare_runtime(host);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->kind.program, "podman");
  EXPECT_EQ(prepared->containers.at("vorlet-db").state, "exited");
}

// ---------------------------------------------------------------------------------------
// The argument lists.

TEST(RuntimeArgs, EveryCall) {
  using V = std::vector<std::string>;
  EXPECT_EQ(runtime_args::list_containers(), listing_args());
  EXPECT_EQ(runtime_args::version(), (V{"--version"}));
  EXPECT_EQ(runtime_args::start("c"), (V{"start", "c"}));
  EXPECT_EQ(runtime_args::stop("c"), (V{"stop", "c"}));
  // Force-removes the container together with its anonymous volumes.
  EXPECT_EQ(runtime_args::remove_container("c"), (V{"rm", "-f", "-v", "c"}));
  EXPECT_EQ(runtime_args::network_create("n"), (V{"network", "create", "n"}));
  EXPECT_EQ(runtime_args::network_remove("n"), (V{"network", "rm", "n"}));
  EXPECT_EQ(runtime_args::image_exists("i:1"), (V{"image", "exists", "i:1"}));
  EXPECT_EQ(runtime_args::remove_image("i:1"), (V{"rmi", "i:1"}));
  EXPECT_EQ(runtime_args::volume_exists("v"), (V{"volume", "exists", "v"}));
  // Docker has no "exists": it is asked with "inspect".
  EXPECT_EQ(runtime_args::image_presence("podman", "i:1"), (V{"image", "exists", "i:1"}));
  // Docker has no "exists", so presence is asked with inspect.
  EXPECT_EQ(runtime_args::image_presence("docker", "i:1"), (V{"image", "inspect", "i:1"}));
  EXPECT_EQ(runtime_args::volume_presence("podman", "v"), (V{"volume", "exists", "v"}));
  EXPECT_EQ(runtime_args::volume_presence("docker", "v"), (V{"volume", "inspect", "v"}));
  EXPECT_EQ(runtime_args::docker_pull("i:1"), (V{"pull", "i:1"}));
  EXPECT_EQ(runtime_args::volume_create("v"), (V{"volume", "create", "v"}));
  EXPECT_EQ(runtime_args::volume_remove("v"), (V{"volume", "rm", "-f", "v"}));
  EXPECT_EQ(runtime_args::volume_export("v", "/b/v.tar"), (V{"volume", "export", "v", "-o", "/b/v.tar"}));
  EXPECT_EQ(runtime_args::volume_import("v", "/b/v.tar"), (V{"volume", "import", "v", "/b/v.tar"}));
  // Only the last 200 lines are fetched.
  EXPECT_EQ(runtime_args::logs("c"), (V{"logs", "--tail", "200", "c"}));
  EXPECT_EQ(runtime_args::ollama_pull("c", "m:7b"), (V{"exec", "c", "ollama", "pull", "m:7b"}));
  EXPECT_EQ(runtime_args::machine_list(), (V{"machine", "list", "--format", "{{.Name}}"}));
  EXPECT_EQ(runtime_args::machine_init(), (V{"machine", "init"}));
  EXPECT_EQ(runtime_args::machine_start(), (V{"machine", "start"}));
  EXPECT_EQ(runtime_args::machine_inspect("{{.ConnectionInfo.PodmanSocket.Path}}"),
            (V{"machine", "inspect", "--format", "{{.ConnectionInfo.PodmanSocket.Path}}"}));
  // These deadlines, in the runner's seconds, are what NoAnswerWithinFifteenSeconds waits out for
  // the listing and the machine list.
  EXPECT_EQ(runtime_args::listing_seconds, 15u);
  EXPECT_EQ(runtime_args::machine_list_seconds, 15u);
  EXPECT_EQ(runtime_args::version_seconds, 15u);
  EXPECT_EQ(runtime_args::machine_inspect_seconds, 20u);
}

}  // namespace
}  // namespace kuvo
