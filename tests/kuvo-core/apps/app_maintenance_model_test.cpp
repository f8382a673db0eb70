// model [name] against a fake Podman on PATH: the ollama app's image cannot be fetched on
// this computer, so its container and the model program inside it are played by the fake.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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
using test::TestHost;

using Line = std::vector<std::string>;
using Calls = std::vector<std::string>;

const Recipe& ollama() {
  for (const Recipe& recipe : builtin_recipes()) {
    if (recipe.id == "ollama") return recipe;
  }
  throw std::runtime_error("no built-in ollama");
}

class ModelTest : public test::FakePodmanTest {
 protected:
  void SetUp() override {
    FakePodmanTest::SetUp();
    fake.answer_listing("podman", ListingStyle::podman_4, {FakeContainer{"vorlet-ollama", "running", {}}});
  }

  std::expected<void, std::string> run(const Line& line, bool ollama_answers = true) {
    TestHost& made = new_host(data.path(), builtin_recipes());
    if (ollama_answers) made.probe_answers[ollama().port] = 200;
    Host host = made.host();
    return run_command(host, line);
  }
};

TEST_F(ModelTest, NamesThatAreRefused) {
  const std::vector<std::string> names = {
      std::string(101, 'a'), "", " ", "llama 3", "lläma", "a;b", "$(reboot)", "a\\b", "a@b",
      // A leading "-" would reach the model program as one of its options.
      "-", "--insecure", "-h",
  };
  for (const std::string& name : names) {
    EXPECT_FALSE(check_model_name(name)) << name;
    auto result = run(Line{"model", name});
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), "\"" + name + "\" is not the name of a model. Names look like llama3.2:3b.");
  }
  // A name with control characters is written out as typed, never sent to the terminal.
  for (const auto& [name, shown] : std::vector<std::pair<std::string, std::string>>{
           {"model\n", "model\\x0a"}, {"\x1b]0;owned\x07\x1b[2K", "\\x1b]0;owned\\x07\\x1b[2K"}}) {
    auto result = run(Line{"model", name});
    ASSERT_FALSE(result.has_value()) << shown;
    EXPECT_EQ(result.error(), "\"" + shown + "\" is not the name of a model. Names look like llama3.2:3b.");
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ModelTest, NamesThatAreAccepted) {
  for (const std::string name : {"llama3.2:3b", "library/qwen2.5-coder:7b", "A_b.c-d/e:f", "x", "7", "a-"}) {
    EXPECT_TRUE(check_model_name(name)) << name;
  }
  EXPECT_TRUE(check_model_name(std::string(100, 'z')));
}

TEST_F(ModelTest, OutcomesOfTheFetch) {
  struct Case {
    Line line;
    FakeAnswer answer;
    std::string model;
    std::string first_line;
    std::optional<std::string> error;  // none: success
    std::string last_line;
  };
  const std::string named = "Fetching the model qwen2.5:0.5b into Ollama ...";
  const std::string by_default = "Fetching the model llama3.2:3b into Ollama, about 2 GB the first time ...";
  const std::vector<Case> cases = {
      {{"model"}, FakeAnswer::exits(0), "llama3.2:3b", by_default, std::nullopt,
       "The model llama3.2:3b is ready. In Open WebUI, choose it at the top of a new chat."},
      {{"model", "qwen2.5:0.5b", "ignored"}, FakeAnswer::exits(0), "qwen2.5:0.5b", named, std::nullopt,
       "The model qwen2.5:0.5b is ready. In Open WebUI, choose it at the top of a new chat."},
      {{"model", "qwen2.5:0.5b"}, FakeAnswer::fails(1, "Error: pull model manifest: file does not exist"),
       "qwen2.5:0.5b", named,
       "Ollama could not fetch qwen2.5:0.5b (exit code 1). Check the name and the connection. See: kuvo logs ollama",
       ""},
      {{"model"}, FakeAnswer::killed_by(2), "llama3.2:3b", by_default, "Fetching llama3.2:3b was stopped.", ""},
  };
  for (const Case& c : cases) {
    fake.clear_calls();
    fake.answer("podman", {"exec"}, c.answer);
    auto result = run(c.line);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(output(), c.first_line + "\n");
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(output(), c.first_line + "\n" + c.last_line + "\n");
    }
    // A ready app is not started: the listing, then the fetch with five arguments.
    EXPECT_EQ(call_lines(fake.calls("podman")), (Calls{listing_call, "exec vorlet-ollama ollama pull " + c.model}));
  }
}

TEST_F(ModelTest, AFetchThatCannotBeRunIsNamed) {
  // The listing works; then the runtime program can no longer be started.
  test::run_before_fake(fake, "podman", "/bin/chmod a-x '" + (fake.bin_folder() / "podman").string() + "'\n");
  auto result = run(Line{"model", "tinyllama"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Fetching tinyllama failed: Permission denied (os error 13).");
  EXPECT_EQ(output(), "Fetching the model tinyllama into Ollama ...\n");
}

TEST_F(ModelTest, AnOllamaThatIsNotReadyIsStartedFirst) {
  // Stopped, from the current recipe and settings: the start sequence starts it again.
  const std::string settings = "# Settings of Ollama\nVORLET_PORT=31434\n";
  test::write_file(build_settings_path(data.path(), "ollama"), settings);
  const std::string fingerprint = build_app_run_args(ollama(), 31434, settings)->fingerprint;
  const std::vector<FakeContainer> stopped = {FakeContainer{"vorlet-ollama", "exited", {{"vorlet.recipe", fingerprint}}}};
  fake.keep_containers("podman", stopped);
  auto result = run(Line{"model", "tinyllama"});
  ASSERT_TRUE(result.has_value()) << result.error();
  // The runtime's choice, read after the start's token and so the start's first look,
  // then the start's listings under the lock before the change and before the marker.
  EXPECT_EQ(call_lines(fake.calls("podman")),
            (Calls{listing_call, listing_call, "start vorlet-ollama", listing_call,
                   "exec vorlet-ollama ollama pull tinyllama"}));
  EXPECT_TRUE(output().starts_with("Starting Ollama with Podman ...\n")) << output();
  EXPECT_TRUE(output().ends_with("Fetching the model tinyllama into Ollama ...\n"
                                 "The model tinyllama is ready. In Open WebUI, choose it at the top of a new chat.\n"))
      << output();
}

// A stop given while the command still asks the runtime which containers there are ends
// the start it would make: nothing is started and nothing fetched.
TEST_F(ModelTest, AStopWhileTheRuntimeIsAskedEndsTheStart) {
  FakeAnswer slow_listing = FakeAnswer::prints("");
  slow_listing.sleep_ms = 400;
  fake.answer("podman", {"ps"}, slow_listing);
  std::expected<void, std::string> fetched;
  std::thread model([&] { fetched = run(Line{"model"}, false); });
  ASSERT_TRUE(fake.wait_for_calls(1, std::chrono::seconds(10)));
  // A terminal of its own: the command under way keeps its host.
  TestHost terminal(data.path(), builtin_recipes());
  Host other = terminal.host();
  const auto stopped = run_command(other, Line{"stop", "ollama"});
  model.join();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), "Ollama was stopped or removed while it was starting, so the start ends here. "
                             "To start it again: kuvo start ollama");
  for (const std::string& call : call_lines(fake.calls("podman"))) EXPECT_EQ(call, listing_call);
}

TEST_F(ModelTest, AFailedStartIsTheResultAndNothingIsFetched) {
  // Running but not answering: the start sequence finds the container out of date and
  // cannot replace it.
  fake.answer("podman", {"rm"}, FakeAnswer::fails(2, "Error: container is busy"));
  auto result = run(Line{"model"}, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "\"podman rm -f -v vorlet-ollama\" failed.\n    It said: Error: container is busy");
  for (const std::string& call : call_lines(fake.calls("podman"))) EXPECT_FALSE(call.starts_with("exec")) << call;
  EXPECT_EQ(output().find("Fetching"), std::string::npos);
}

TEST_F(ModelTest, WithoutTheOllamaAppOrARuntime) {
  TestHost without(data.path(), {test::sample_recipe("alpha", 31001)});
  Host host = without.host();
  auto result = run_command(host, Line{"model"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Unknown app \"ollama\". Choose: alpha.");
  EXPECT_TRUE(fake.calls().empty());

  fake.answer("podman", {"ps"}, FakeAnswer::fails(125, "Error: no connection"));
  result = run(Line{"model"});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("No usable container runtime was found.\n")) << result.error();
  EXPECT_EQ(output(), "");
}

}  // namespace
}  // namespace kuvo
