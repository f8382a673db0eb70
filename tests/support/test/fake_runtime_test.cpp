// The fake runtime that the tests put on PATH: that it records and answers as told.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_runtime.hpp"
#include "kuvo/runner.hpp"

namespace kuvo::test {
namespace {

class FakeRuntimeTest : public testing::Test {
 protected:
  // After activate, PATH holds only the fake's folders, as PathHoldsOnlyTheFakeFolders checks.
  void SetUp() override { fake.activate(); }

  RunOutput run(const std::string& program, const std::vector<std::string>& args) {
    // A failed run is reported, and an empty RunOutput is returned so the test can go on.
    auto result = runner.run_program(program, args, 10, 0);
    EXPECT_TRUE(result.has_value());
    return result ? *result : RunOutput{};
  }

  FakeRuntime fake;
  ProgramRunner runner{true};
};

// The longest prefix wins. "machine list --format" takes the machine list answer over machine,
// "machine start" falls back to machine, and ps falls back to the empty prefix.
TEST_F(FakeRuntimeTest, AnswersByLongestPrefix) {
  fake.install("podman");
  fake.answer("podman", {"machine"}, FakeAnswer::prints("machine\n"));
  fake.answer("podman", {"machine", "list"}, FakeAnswer::exits(3, "list\n", "oops\n"));
  fake.answer("podman", {}, FakeAnswer::fails(7, "anything else"));

  RunOutput list = run("podman", {"machine", "list", "--format", "{{.Name}}"});
  EXPECT_EQ(list.output, "list\n");
  EXPECT_EQ(list.error_output, "oops\n");
  EXPECT_EQ(list.code, 3u);
  EXPECT_EQ(run("podman", {"machine", "start"}).output, "machine\n");
  RunOutput other = run("podman", {"ps"});
  EXPECT_EQ(other.code, 7u);
  // fails adds a newline to its error text, as "anything else\n" shows.
  EXPECT_EQ(other.error_output, "anything else\n");

  // Answering the same prefix again replaces the earlier answer.
  fake.answer("podman", {"machine"}, FakeAnswer::prints("replaced\n"));
  EXPECT_EQ(run("podman", {"machine", "init"}).output, "replaced\n");
}

TEST_F(FakeRuntimeTest, UnconfiguredCallsSucceedSilently) {
  fake.install("docker");
  // With no answer set, a call exits 0 with no output.
  RunOutput out = run("docker", {"rm", "-f", "-v", "x"});
  EXPECT_TRUE(out.exited_normally);
  EXPECT_EQ(out.code, 0u);
  EXPECT_EQ(out.output, "");
}

TEST_F(FakeRuntimeTest, AnswersInTurn) {
  fake.install("podman");
  // Answers given in turn stop at the last one, which then repeats. clear_calls restarts the
  // turns, as the fourth call shows.
  fake.answer_in_turn("podman", {"ps"}, {FakeAnswer::prints("1"), FakeAnswer::prints("2")});
  EXPECT_EQ(run("podman", {"ps"}).output, "1");
  EXPECT_EQ(run("podman", {"ps"}).output, "2");
  EXPECT_EQ(run("podman", {"ps"}).output, "2");
  fake.clear_calls();
  EXPECT_EQ(run("podman", {"ps"}).output, "1");
}

TEST_F(FakeRuntimeTest, RecordsArgumentsAndEnvironment) {
  fake.install("podman");
  fake.install("docker");
  fake.record_env({"KUVO_FAKE_SET", "KUVO_FAKE_UNSET"});
  ::setenv("KUVO_FAKE_SET", "it's = \"quoted\"\nand two lines", 1);
  ::unsetenv("KUVO_FAKE_UNSET");
  // Quotes, a $, an empty argument, a newline and a tab check that the arguments are recorded
  // exactly, with nothing expanded.
  std::vector<std::string> odd = {"run", "-e", "A=b c", "it's", "$HOME", "", "two\nlines", "{{.Names}}\t{{.State}}"};
  run("podman", odd);
  ::unsetenv("KUVO_FAKE_SET");
  run("docker", {"--version"});

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "podman");
  EXPECT_EQ(calls[0].args, odd);
  EXPECT_EQ(calls[0].env.at("KUVO_FAKE_SET"), "it's = \"quoted\"\nand two lines");
  // A variable named in record_env that is unset at the call is recorded as nullopt, not left out.
  EXPECT_EQ(calls[0].env.at("KUVO_FAKE_UNSET"), std::nullopt);
  EXPECT_EQ(fake.calls("docker").at(0).joined(), "--version");
  // The docker call comes after the unset, so its recorded value is nullopt as well.
  EXPECT_EQ(fake.calls("docker").at(0).env.at("KUVO_FAKE_SET"), std::nullopt);
}

TEST_F(FakeRuntimeTest, AttachedRunsGiveTheirEnvironmentPairs) {
  fake.install("podman");
  fake.record_env({"DB_PASSWORD"});
  // The recorded value comes from the pair given to the attached run.
  auto status = runner.run_program_attached("podman", {"run", "-e", "DB_PASSWORD"}, {{"DB_PASSWORD", "s3cret"}},
                                            AttachMode::ErrorsOnly);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(fake.calls("podman").at(0).env.at("DB_PASSWORD"), "s3cret");
}

TEST_F(FakeRuntimeTest, MissingSignalledSlow) {
  fake.install("podman");
  // Uninstalling removes the program, so the runner reports ProgramMissing.
  fake.uninstall("podman");
  EXPECT_TRUE(fake.really_missing("podman"));
  EXPECT_TRUE(std::holds_alternative<ProgramMissing>(runner.run_program("podman", {}, 5, 0).error()));

  fake.install("podman");
  // A kill by signal 15 shows as a run that did not exit normally.
  fake.answer("podman", {"stop"}, FakeAnswer::killed_by(15));
  EXPECT_FALSE(run("podman", {"stop", "x"}).exited_normally);

  FakeAnswer late = FakeAnswer::prints("late");
  // sleep_ms delays the answer, so at least 300 ms must pass before the output arrives.
  late.sleep_ms = 300;
  fake.answer("podman", {"start"}, late);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(run("podman", {"start", "x"}).output, "late");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));

  // A hanging answer never returns, so the runner's time limit ends it with NoAnswerInTime.
  fake.answer("podman", {"logs"}, FakeAnswer::hangs());
  EXPECT_TRUE(std::holds_alternative<NoAnswerInTime>(runner.run_program("podman", {"logs"}, 0, 200'000'000).error()));
}

TEST_F(FakeRuntimeTest, PathHoldsOnlyTheFakeFolders) {
  // Only tar is linked into the fake's folders, so tar runs and true is reported missing.
  fake.link_tool("tar");
  EXPECT_EQ(std::string(std::getenv("PATH")), fake.path_value());
  EXPECT_TRUE(runner.run_program("tar", {"--version"}, 5, 0).has_value());
  EXPECT_TRUE(std::holds_alternative<ProgramMissing>(runner.run_program("true", {}, 5, 0).error()));
}

TEST(ListingOutput, ThreeStyles) {
  // The three containers carry two labels, none and one, so every listing style is checked against
  // each case.
  std::vector<FakeContainer> containers = {
      {"vorlet-n8n", "running", {{"vorlet.recipe", "ab12"}, {"vorlet.app", "n8n"}}},
      {"vorlet-db", "exited", {}},
      {"vorlet-new", "created", {{"vorlet.app", "new"}}},
  };
  // podman_5 and docker list the labels in the given order as key=value. podman_4 prints a map in
  // key order with status texts such as "Up 6 seconds ago".
  EXPECT_EQ(listing_output(ListingStyle::podman_5, containers),
            "vorlet-n8n\trunning\tvorlet.recipe=ab12,vorlet.app=n8n\n"
            "vorlet-db\texited\t\n"
            "vorlet-new\tcreated\tvorlet.app=new\n");
  EXPECT_EQ(listing_output(ListingStyle::podman_4, containers),
            "vorlet-n8n\tUp 6 seconds ago\tmap[vorlet.app:n8n vorlet.recipe:ab12]\n"
            "vorlet-db\tExited (0) 2 seconds ago\tmap[]\n"
            "vorlet-new\tCreated\tmap[vorlet.app:new]\n");
  EXPECT_EQ(listing_output(ListingStyle::docker, containers), listing_output(ListingStyle::podman_5, containers));
}

}  // namespace
}  // namespace kuvo::test
