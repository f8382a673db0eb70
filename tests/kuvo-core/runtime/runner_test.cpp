#include "kuvo/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kuvo::test::PathPrepend;
using kuvo::test::read_file;
using kuvo::test::ScopedEnv;
using kuvo::test::TempDir;
using kuvo::test::WorkingFolder;
using kuvo::test::write_file;
using kuvo::test::write_script;

namespace {

using Clock = std::chrono::steady_clock;

const kuvo::ProgramRunner runner{};
const kuvo::ProgramRunner quiet_runner{true};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A script under /usr/local/bin (one of the fall-back folders) with a name no other
// program has, removed at the end of the test.
// Writing there needs root (as CI runs); elsewhere these tests skip themselves.
#define SKIP_UNLESS_FALLBACK_FOLDER_WRITABLE()                                   \
  if (::access("/usr/local/bin", W_OK) != 0)                                    \
  GTEST_SKIP() << "/usr/local/bin is not writable by this user"

class FallbackScript {
 public:
  explicit FallbackScript(const std::string& body, const std::string& sub = "") {
    static int counter = 0;
    const std::string unique = "kuvo-rt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (sub.empty()) {
      name_ = unique;
      path_ = fs::path("/usr/local/bin") / unique;
    } else {
      made_folder_ = fs::path("/usr/local/bin") / unique;
      name_ = unique + "/" + sub;
      path_ = made_folder_ / sub;
    }
    write_script(path_, body);
  }
  ~FallbackScript() {
    std::error_code ignored;
    fs::remove(path_, ignored);
    if (!made_folder_.empty()) fs::remove_all(made_folder_, ignored);
  }
  const std::string& name() const { return name_; }
  const fs::path& path() const { return path_; }

 private:
  std::string name_;
  fs::path path_;
  fs::path made_folder_;
};

std::string run_text(const std::string& program, const std::vector<std::string>& args = {}) {
  auto result = runner.run_program(program, args, 10);
  if (!result) return "error: " + kuvo::describe_run_error(result.error());
  return result->output;
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    bool valid;
  };
  const Case cases[] = {
      {"", "", true},
      {"plain ascii\n", "plain ascii\n", true},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"a\xFF" "b", "a" + r + "b", false},
      {"\xE2\x82", r, false},                     // cut short at the end: one replacement
      {"\xE2\x82x", r + "x", false},              // cut short in the middle
      {"\xC0\xAF", r + r, false},                 // overlong form
      {"\xED\xA0\x80", r + r + r, false},         // UTF-16 surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, false}, // beyond U+10FFFF
      {"\xF0\x9F\x98", r, false},
      {"\x80\x80", r + r, false},                 // lone continuation bytes
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kuvo::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(kuvo::is_valid_utf8(c.in), c.valid) << c.in;
  }
}

TEST(SaidLine, TakesTheLastLineWithContentTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \n\t\n\r\n", ""},
      {"only", "\n    It said: only"},
      {"first\nsecond\n", "\n    It said: second"},
      {"first\n  last one  \r\n\r\n   \n\n", "\n    It said: last one"},
      {"Error: boom\r\n", "\n    It said: Error: boom"},
      {"x\n\xC2\xA0inner\xE3\x80\x80\n", "\n    It said: inner"},  // Unicode blanks count as white space
      {"a\rb\n", "\n    It said: a\\x0db"},  // a lone carriage return stays in the line, written out
      // Another program's words that are not its own, such as a registry's message that
      // Podman passes on, never move the cursor or recolour the terminal.
      {"Error: reading manifest: \x1b]0;owned\x07\x1b[2K\xe2\x80\xaeok\n",
       "\n    It said: Error: reading manifest: \\x1b]0;owned\\x07\\x1b[2K\\u202eok"},
  };
  for (const auto& [text, said] : cases) EXPECT_EQ(kuvo::said_line(text), said) << text;
}

// Docker names the cause of a failed call in its "Error response from daemon" line and
// may close with lines that only name the call; Podman's said line stays its last line.
TEST(RuntimeSaidLine, DockersCauseLineOrTheLastLine) {
  const std::string start_failed =
      "Error response from daemon: driver failed programming external connectivity on endpoint vorlet-a: "
      "listen tcp4 127.0.0.1:8080: bind: address already in use\nError: failed to start containers: vorlet-a\n";
  const std::string run_failed =
      "Unable to find image 'x:1' locally\r\n"
      "docker: Error response from daemon: manifest for x:1 not found: manifest unknown\r\n\n"
      "Run 'docker run --help' for more information\n";
  struct Case {
    std::string program, text, said;
  };
  const Case cases[] = {
      {"docker", start_failed,
       "\n    It said: Error response from daemon: driver failed programming external connectivity on endpoint "
       "vorlet-a: listen tcp4 127.0.0.1:8080: bind: address already in use"},
      {"docker", run_failed, "\n    It said: docker: Error response from daemon: manifest for x:1 not found: manifest unknown"},
      // The last of several causes; a text without one keeps its last line.
      {"docker", "Error response from daemon: one\nError response from daemon: two\nclosing\n",
       "\n    It said: Error response from daemon: two"},
      {"docker", "Error response from daemon: only", "\n    It said: Error response from daemon: only"},
      {"docker", "Cannot connect to the Docker daemon\n", "\n    It said: Cannot connect to the Docker daemon"},
      {"docker", "", ""},
      {"podman", start_failed, "\n    It said: Error: failed to start containers: vorlet-a"},
  };
  for (const auto& c : cases) EXPECT_EQ(kuvo::runtime_said_line(c.program, c.text), c.said) << c.program << c.text;
}

// A runaway line (a runtime that prints megabytes on one line) is quoted in a readable
// length: 300 characters, not bytes, and "…" after it.
TEST(SaidLine, CutsALongLineTo300Characters) {
  const std::string e_acute = "\xC3\xA9";
  std::string many_e_acute;
  for (int i = 0; i < 300; ++i) many_e_acute += e_acute;
  const std::pair<std::string, std::string> cases[] = {
      {std::string(300, 'x'), std::string(300, 'x')},
      {std::string(301, 'x'), std::string(300, 'x') + "\xE2\x80\xA6"},
      {std::string(10'000'000, 'x') + "\n", std::string(300, 'x') + "\xE2\x80\xA6"},
      {"   " + std::string(300, 'x') + "   \r\n", std::string(300, 'x')},  // trimmed before it is measured
      {many_e_acute, many_e_acute},
      {many_e_acute + "z", many_e_acute + "\xE2\x80\xA6"},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(kuvo::said_line(text), "\n    It said: " + quoted) << text.size();
    EXPECT_EQ(kuvo::quoted_line(kuvo::said_line(text).substr(14)), quoted);
  }
}

TEST(DescribeRunError, GivesTheFixedTexts) {
  EXPECT_EQ(kuvo::describe_run_error(kuvo::ProgramMissing{}), "the program was not found");
  EXPECT_EQ(kuvo::describe_run_error(kuvo::NoAnswerInTime{}), "no answer in time");
  EXPECT_EQ(kuvo::describe_run_error(kuvo::Failed{"Permission denied (os error 13)"}),
            "Permission denied (os error 13)");
  EXPECT_EQ(kuvo::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_TRUE(std::holds_alternative<kuvo::ProgramMissing>(kuvo::run_error_from_spawn(ENOENT)));
  const auto other = kuvo::run_error_from_spawn(EACCES);
  ASSERT_TRUE(std::holds_alternative<kuvo::Failed>(other));
  EXPECT_EQ(std::get<kuvo::Failed>(other).text, "Permission denied (os error 13)");
}

TEST(DescribeAttachedFailure, NamesTheProgramAndThreeArguments) {
  EXPECT_EQ(kuvo::describe_attached_failure("podman", {"volume", "export", "data", "--output", "/x.tar"},
                                            " (exit code 125)."),
            "\"podman volume export data\" failed (exit code 125).");
}

// ---------------------------------------------------------------------------
// run_program

TEST(RunProgram, CollectsBothOutputsAndTheExitCode) {
  auto result = runner.run_program("sh", {"-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 7"}, 10);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "out\n");
  EXPECT_EQ(result->error_output, "err\n");
  EXPECT_TRUE(result->exited_normally);
  EXPECT_EQ(result->code, 7u);
}

TEST(RunProgram, HugeTimeOutMeansNoDeadline) {
  auto result = runner.run_program("echo", {"fine"}, UINT64_MAX, 999'999'999);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "fine\n");
}

TEST(RunProgram, StandardInputIsTheNullDevice) {
  auto result = runner.run_program("sh", {"-c", "readlink /proc/$$/fd/0; cat; echo end"}, 10);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "/dev/null\nend\n");
}

TEST(RunProgram, OutputsLargerThanAPipeBufferArriveWhole) {
  // 1 MiB to each pipe, written in turns so that either pipe filling up would stall it.
  // Standard output arrives whole; of the error output its end is kept.
  const std::string script =
      "i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr '\\0' a; "
      "head -c 65536 /dev/zero | tr '\\0' b >&2; i=$((i+1)); done";
  auto result = runner.run_program("sh", {"-c", script}, 30);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, std::string(1 << 20, 'a'));
  EXPECT_EQ(result->error_output, std::string(kuvo::kept_error_bytes, 'b'));
  EXPECT_TRUE(result->exited_normally);
}

// Every run bounds what it keeps of a child that writes without end, or far too much: its
// standard output up to the run's bound (4 MiB unless the call names one), past which the
// child is stopped long before its deadline; of its error output the last 64 KiB, from
// the start of a character, which still hold the last line.
TEST(RunProgram, EveryRunKeepsABoundedPartOfWhatTheChildWrites) {
  struct Case {
    std::string what;
    std::string script;
    std::optional<std::uint64_t> most;  // the call's own bound, else the runner's
    bool cut;
    std::size_t output_bytes;
    std::string error_end;
    std::size_t error_bytes;
  };
  const std::string mib4 = std::to_string(4 << 20);
  const std::string mib4_and_1 = std::to_string((4 << 20) + 1);
  const std::vector<Case> cases = {
      // 64 MiB and then no end: were it all kept, the run would wait for its deadline.
      {"standard output that never ends", "head -c 67108864 /dev/zero; exec sleep 30", std::nullopt, true, 0, "", 0},
      {"standard output at the bound", "head -c " + mib4 + " /dev/zero", std::nullopt, false, 4u << 20, "", 0},
      {"standard output one byte past", "head -c " + mib4_and_1 + " /dev/zero", std::nullopt, true, 0, "", 0},
      {"a bound of the call's own", "head -c 6000000 /dev/zero", 6'000'000, false, 6'000'000, "", 0},
      {"8 MiB of errors, then a last line", "head -c 8388608 /dev/zero | tr '\\0' e >&2; echo ' last' >&2", std::nullopt,
       false, 0, "e last\n", kuvo::kept_error_bytes},
      // The tail would begin inside the 3-byte "€": the character's rest is left out.
      {"a tail that begins inside a character",
       "printf '\\342\\202\\254' >&2; head -c " + std::to_string(kuvo::kept_error_bytes - 2) + " /dev/zero | tr '\\0' e >&2",
       std::nullopt, false, 0, "eee", kuvo::kept_error_bytes - 2},
      {"errors at the bound stay whole",
       "printf 'x' >&2; head -c " + std::to_string(kuvo::kept_error_bytes - 1) + " /dev/zero | tr '\\0' e >&2", std::nullopt,
       false, 0, "eee", kuvo::kept_error_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    auto result = c.most ? runner.run_program("sh", {"-c", c.script}, 5, 0, kuvo::OutputLimit{.most = *c.most})
                         : runner.run_program("sh", {"-c", c.script}, 5);
    ASSERT_TRUE(result.has_value()) << kuvo::describe_run_error(result.error());
    EXPECT_LT(seconds_since(start), 4.0);
    EXPECT_EQ(result->output_cut, c.cut);
    EXPECT_EQ(result->output.size(), c.output_bytes);
    EXPECT_EQ(result->error_output.size(), c.error_bytes);
    EXPECT_TRUE(result->error_output.ends_with(c.error_end));
    EXPECT_TRUE(kuvo::is_valid_utf8(result->error_output));
    if (!c.cut) {
      EXPECT_TRUE(result->exited_normally);
    }
  }
  // The error output that begins with a whole character keeps it.
  auto whole = runner.run_program("sh", {"-c", "printf 'x\\342\\202\\254' >&2"}, 10);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->error_output, "x\xE2\x82\xAC");
}

// A child whose output never ends (a web server's endless body through curl) is stopped
// one byte past what the run takes, long before its deadline, and what it wrote is no
// answer; output that stays within the limit is whole and the child's own end is reported.
TEST(RunProgram, OutputPastTheLimitStopsTheChild) {
  struct Case {
    std::string script;
    std::uint64_t most;
    bool cut;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"exec yes abcdefghi", 1000, true, 0},
      {"exec yes abcdefghi", 0, true, 0},
      {"head -c 1000 /dev/zero | tr '\\0' a", 1000, false, 1000},
      {"head -c 1001 /dev/zero | tr '\\0' a", 1000, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + " / " + std::to_string(c.most));
    const auto start = Clock::now();
    auto result = runner.run_program("sh", {"-c", c.script}, 30, 0, kuvo::OutputLimit{.most = c.most});
    ASSERT_TRUE(result.has_value());
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(result->output_cut, c.cut);
    EXPECT_EQ(result->output.size(), c.kept);
    EXPECT_EQ(result->output_file_error, 0);
    if (!c.cut) {
      EXPECT_TRUE(result->exited_normally);
    }
  }
}

TEST(RunProgram, OutputToAFileStopsOnePastTheLimitOrAtAFailedWrite) {
  TempDir dir;
  const fs::path path = dir / "body";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  auto result = runner.run_program("sh", {"-c", "echo err >&2; exec yes"}, 30, 0,
                                   kuvo::OutputLimit{.most = 200'000, .file = file});
  ::close(file);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->output_cut);
  EXPECT_EQ(result->output, "");
  EXPECT_EQ(result->error_output, "err\n");
  EXPECT_EQ(fs::file_size(path), 200'001u);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const auto start = Clock::now();
  result = runner.run_program("sh", {"-c", "exec yes"}, 30, 0, kuvo::OutputLimit{.file = full});
  ::close(full);
  ASSERT_TRUE(result.has_value());
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_FALSE(result->output_cut);
  EXPECT_EQ(result->output_file_error, ENOSPC);
}

TEST(RunProgram, InvalidUtf8IsReplaced) {
  auto result = runner.run_program("printf", {"ok \\377\\376 \\342\\202"}, 10);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "ok \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(RunProgram, ProgramEndedByASignal) {
  auto result = runner.run_program("sh", {"-c", "kill -TERM $$"}, 10);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->exited_normally);
}

TEST(RunProgram, DeadlineKillsAndReapsWithinOnePoll) {
  TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  const auto start = Clock::now();
  auto result = runner.run_program("sh", {"-c", "echo $$ > \"$1\"; echo partial; exec sleep 10", "sh", pid_file}, 0,
                                   300'000'000);
  const double took = seconds_since(start);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<kuvo::NoAnswerInTime>(result.error()));
  EXPECT_GE(took, 0.3);
  // One poll past the deadline, plus room for a loaded machine (sanitizer builds, -j8).
  EXPECT_LT(took, 0.3 + 0.025 + 0.5);
  // Killed and reaped: the process id is gone, not a zombie.
  const pid_t pid = std::stoi(read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RunProgram, DeadlineStillHoldsWhenAGrandchildKeepsThePipes) {
  // The shell is killed; its background sleep keeps both pipes open, which must not
  // hold up the answer.
  const auto start = Clock::now();
  auto result = runner.run_program("sh", {"-c", "sleep 3 & sleep 10"}, 0, 200'000'000);
  EXPECT_LT(seconds_since(start), 1.5);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<kuvo::NoAnswerInTime>(result.error()));
}

TEST(RunProgram, WaitsForOutputOfProcessesThatInheritedThePipes) {
  const auto start = Clock::now();
  auto result = runner.run_program("sh", {"-c", "(sleep 0.5; echo late) & echo early; exit 4"}, 10);
  const double took = seconds_since(start);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "early\nlate\n");
  EXPECT_EQ(result->code, 4u);
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 2.0);
}

TEST(RunProgram, AfterTheChildEndsInheritedPipesAreWaitedForOnlyUntilTheDeadline) {
  // The child ends at once; a background process holds the pipes for 5 s. The answer
  // comes with the child's status and what was written, after the deadline and a short
  // grace for draining the pipes, never after the background process.
  const auto start = Clock::now();
  auto result = runner.run_program("sh", {"-c", "sleep 5 & echo early; exit 2"}, 0, 300'000'000);
  const double took = seconds_since(start);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "early\n");
  EXPECT_TRUE(result->exited_normally);
  EXPECT_EQ(result->code, 2u);
  EXPECT_LT(took, 2.0);
}

// Tests that must see a deadline pass shorten the runner's seconds; both of its waits
// follow them, the fraction of a second included.
TEST(RunProgram, AShorterSecondShortensTheDeadlineAndTheDrainGrace) {
  const kuvo::ProgramRunner fast{false, 50ms};
  auto start = Clock::now();
  auto killed = fast.run_program("sh", {"-c", "exec sleep 10"}, 3, 500'000'000);
  const double kill_took = seconds_since(start);
  ASSERT_FALSE(killed.has_value());
  EXPECT_TRUE(std::holds_alternative<kuvo::NoAnswerInTime>(killed.error()));
  EXPECT_GE(kill_took, 0.175);
  EXPECT_LT(kill_took, 0.175 + 0.025 + 0.5);

  start = Clock::now();
  // The child ends at once; the background sleep keeps the pipes until after the deadline
  // and the grace.
  auto drained = fast.run_program("sh", {"-c", "sleep 5 & echo early; exit 2"}, 4);
  const double drain_took = seconds_since(start);
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(drained->output, "early\n");
  EXPECT_EQ(drained->code, 2u);
  EXPECT_GE(drain_took, 0.2);
  EXPECT_LT(drain_took, 0.2 + 0.5);  // the real grace would be a second past the child's end
}

TEST(RunProgram, ChildThatClosesItsOutputsAndRunsOnIsStillSeenEnding) {
  const auto start = Clock::now();
  auto result = runner.run_program("sh", {"-c", "exec >&- 2>&-; sleep 0.3; exit 3"}, 10);
  const double took = seconds_since(start);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "");
  EXPECT_EQ(result->code, 3u);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 0.3 + 0.025 + 0.5);
}

TEST(RunProgram, MissingProgram) {
  auto result = runner.run_program("kuvo-no-such-program-7c1", {"a"}, 10);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<kuvo::ProgramMissing>(result.error()));
  EXPECT_EQ(kuvo::run_runtime_command(runner, "kuvo-no-such-program-7c1", {"a", "b"}).error(),
            "\"kuvo-no-such-program-7c1 a b\" failed (the program was not found).");
}

TEST(RunProgram, FileThatCannotBeRunGivesTheSystemError) {
  TempDir dir;
  write_file(dir / "plain", "#!/bin/sh\n");
  auto result = runner.run_program((dir / "plain").string(), {}, 10);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<kuvo::Failed>(result.error()));
  EXPECT_EQ(std::get<kuvo::Failed>(result.error()).text, "Permission denied (os error 13)");
}

TEST(RunProgram, FailedWaitGivesTheSystemError) {
  // With SIGCHLD ignored the system reaps children itself, so the wait fails.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto result = runner.run_program("sh", {"-c", "sleep 0.05"}, 10);
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<kuvo::Failed>(result.error()));
  EXPECT_EQ(std::get<kuvo::Failed>(result.error()).text, "No child processes (os error 10)");
}

TEST(RunProgram, RunsOnSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 20; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        auto result = runner.run_program("echo", {word}, 10);
        if (!result || result->output != word + "\n") ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// ---------------------------------------------------------------------------
// run_runtime_command

TEST(RunRuntimeCommand, Sentences) {
  EXPECT_TRUE(kuvo::run_runtime_command(runner, "true", {}).has_value());
  EXPECT_EQ(kuvo::run_runtime_command(runner, "sh", {"-c", "echo one >&2; echo ' two ' >&2; echo >&2; exit 1"}).error(),
            "\"sh -c echo one >&2; echo ' two ' >&2; echo >&2; exit 1\" failed.\n    It said: two");
  EXPECT_EQ(kuvo::run_runtime_command(runner, "sh", {"-c", "echo out; exit 1"}).error(),
            "\"sh -c echo out; exit 1\" failed.");
  EXPECT_EQ(kuvo::run_runtime_command(runner, "sh", {"-c", "echo gone >&2; kill -KILL $$"}).error(),
            "\"sh -c echo gone >&2; kill -KILL $$\" failed.\n    It said: gone");
  // Stopped at the runner's bound, it failed for that, whatever it said.
  EXPECT_EQ(kuvo::run_runtime_command(runner, "sh", {"-c", "echo why >&2; head -c 5000000 /dev/zero"}).error(),
            "\"sh -c echo why >&2; head -c 5000000 /dev/zero\" failed (it wrote more than 4 MB of output and was "
            "stopped there).");
  EXPECT_EQ(kuvo::describe_output_cut(65'536), "it wrote more than 65536 bytes of output and was stopped there");
}

// ---------------------------------------------------------------------------
// Finding the program

TEST(BuildCommand, ProgramOnPathKeepsItsBareName) {
  TempDir dir;
  write_script(dir / "kuvo-rt-here", "#!/bin/sh\necho here\n");
  PathPrepend path(dir.path());
  const auto command = kuvo::build_command("kuvo-rt-here", {"a", "b"});
  EXPECT_EQ(command.program, "kuvo-rt-here");
  EXPECT_EQ(command.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run_text("kuvo-rt-here"), "here\n");
}

TEST(BuildCommand, FallBackFolderGivesTheFullPath) {
  SKIP_UNLESS_FALLBACK_FOLDER_WRITABLE();
  TempDir empty;
  FallbackScript script("#!/bin/sh\necho fallback \"$@\"\n");
  {
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(kuvo::build_command(script.name(), {}).program, script.path().string());
    EXPECT_EQ(run_text(script.name(), {"x"}), "fallback x\n");
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(kuvo::build_command(script.name(), {}).program, script.path().string());
  }
  {
    // Found along PATH (execute permission not looked at): the bare name, not the fall-back.
    write_file(empty / script.name(), "not a program\n");
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(kuvo::build_command(script.name(), {}).program, script.name());
  }
  {
    // A folder of that name along PATH is not a match.
    TempDir other;
    fs::create_directory(other / script.name());
    ScopedEnv path("PATH", other.path().string());
    EXPECT_EQ(kuvo::build_command(script.name(), {}).program, script.path().string());
  }
}

TEST(BuildCommand, NameWithSlashIsNotLookedForInFallBackFolders) {
  SKIP_UNLESS_FALLBACK_FOLDER_WRITABLE();
  TempDir empty;
  FallbackScript script("#!/bin/sh\necho fallback\n", "prog");
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(kuvo::build_command(script.name(), {}).program, script.name());
  auto result = runner.run_program(script.name(), {}, 10);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<kuvo::ProgramMissing>(result.error()));
}

TEST(BuildCommand, EmptyPathPartIsTheCurrentFolderAtItsPlace) {
  SKIP_UNLESS_FALLBACK_FOLDER_WRITABLE();
  TempDir here;
  TempDir later;
  FallbackScript fallback("#!/bin/sh\necho fallback\n");
  const std::string name = fallback.name();
  write_script(here / name, "#!/bin/sh\necho current\n");
  write_script(later / name, "#!/bin/sh\necho later\n");
  WorkingFolder cwd(here.path());
  const std::string none = "/nonexistent-kuvo-folder";
  const std::string dir = later.path().string();
  const std::pair<std::string, std::string> cases[] = {
      {none + "::" + dir, "current\n"},  // two colons in a row
      {":" + dir, "current\n"},          // one at the start
      {dir + ":", "later\n"},            // one at the end, after the folder that has it
      {none + ":", "current\n"},
      {none, "fallback\n"},              // no empty part: the current folder is not looked at
  };
  for (const auto& [path, expected] : cases) {
    ScopedEnv env("PATH", path);
    EXPECT_EQ(run_text(name), expected) << path;
  }
  ScopedEnv env("PATH", none + ":");
  EXPECT_EQ(kuvo::build_command(name, {}).program, name);
}

// ---------------------------------------------------------------------------
// run_program_attached

namespace {

// Points the test's own standard streams at files for the scope, so that a child's
// inherited streams can be told apart from the null device.
class StdioSwap {
 public:
  explicit StdioSwap(const TempDir& dir) {
    std::fflush(stdout);
    std::fflush(stderr);
    write_file(dir / "in", "");
    const int files[3] = {::open((dir / "in").c_str(), O_RDONLY),
                          ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                          ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    for (int fd = 0; fd < 3; ++fd) {
      saved_[fd] = ::dup(fd);
      ::dup2(files[fd], fd);
      ::close(files[fd]);
    }
  }
  ~StdioSwap() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
  }

 private:
  int saved_[3] = {-1, -1, -1};
};

}  // namespace

TEST(RunProgramAttached, StreamsFollowTheModeAndQuiet) {
  TempDir dir;
  const std::string in = fs::canonical(dir.path()).string() + "/in";
  const std::string out = fs::canonical(dir.path()).string() + "/out";
  const std::string err = fs::canonical(dir.path()).string() + "/err";
  const std::string null = "/dev/null";
  struct Case {
    bool quiet;
    kuvo::AttachMode mode;
    std::string fd0, fd1, fd2;
  };
  const Case cases[] = {
      {false, kuvo::AttachMode::Shown, null, out, err},
      {false, kuvo::AttachMode::ErrorsOnly, null, null, err},
      {false, kuvo::AttachMode::Interactive, in, out, err},
      {false, kuvo::AttachMode::ErrorStream, null, err, err},
      {false, static_cast<kuvo::AttachMode>(7), null, out, err},
      {true, kuvo::AttachMode::Shown, null, null, null},
      {true, kuvo::AttachMode::ErrorStream, null, null, null},
      {true, kuvo::AttachMode::ErrorsOnly, null, null, null},
      {true, kuvo::AttachMode::Interactive, null, null, null},
  };
  const std::string report = (dir / "report").string();
  const std::string script =
      "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
      "printf '%s\\n%s\\n%s\\n' \"$a\" \"$b\" \"$c\" > \"$1\"";
  for (const auto& c : cases) {
    const kuvo::ProgramRunner chosen{c.quiet};
    std::expected<kuvo::ExitStatus, kuvo::RunError> result;
    {
      StdioSwap swap(dir);
      result = chosen.run_program_attached("sh", {"-c", script, "sh", report}, {}, c.mode);
    }
    const std::string label = std::string(c.quiet ? "quiet " : "") + std::to_string(static_cast<int>(c.mode));
    ASSERT_TRUE(result.has_value()) << label;
    EXPECT_TRUE(result->exited_normally) << label;
    EXPECT_EQ(result->code, 0u) << label;
    EXPECT_EQ(read_file(report), c.fd0 + "\n" + c.fd1 + "\n" + c.fd2 + "\n") << label;
  }
}

TEST(RunProgramAttached, EnvironmentPairsAreAddedInOrder) {
  TempDir dir;
  ScopedEnv kept("KUVO_RT_KEEP", "kept");
  ScopedEnv replaced("KUVO_RT_A", "old");
  const std::string report = (dir / "report").string();
  auto result = quiet_runner.run_program_attached(
      "sh", {"-c", "printf '%s|%s|%s' \"$KUVO_RT_A\" \"$KUVO_RT_KEEP\" \"$KUVO_RT_B\" > \"$1\"", "sh", report},
      {{"KUVO_RT_A", "1"}, {"KUVO_RT_B", "x=y"}, {"KUVO_RT_A", "2"}}, kuvo::AttachMode::ErrorsOnly);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(read_file(report), "2|kept|x=y");
  EXPECT_STREQ(std::getenv("KUVO_RT_A"), "old");
  EXPECT_EQ(std::getenv("KUVO_RT_B"), nullptr);
}

TEST(RunProgramAttached, StatusAndMissingProgram) {
  auto code = quiet_runner.run_program_attached("sh", {"-c", "exit 9"}, {}, kuvo::AttachMode::Shown);
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(code->exited_normally);
  EXPECT_EQ(code->code, 9u);
  auto signal = quiet_runner.run_program_attached("sh", {"-c", "kill -KILL $$"}, {}, kuvo::AttachMode::Shown);
  ASSERT_TRUE(signal.has_value());
  EXPECT_FALSE(signal->exited_normally);
  auto missing = quiet_runner.run_program_attached("kuvo-no-such-program-7c1", {}, {}, kuvo::AttachMode::Shown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(std::holds_alternative<kuvo::ProgramMissing>(missing.error()));
}

// The error output passes on to this program's own (unless quiet) and comes back too;
// standard output goes nowhere, and the pairs reach the child's environment.
TEST(RunProgramKeepingErrors, ShowsKeepsAndReturnsTheStatus) {
  TempDir dir;
  const std::string script = "echo to-out; echo \"first $KUVO_RT_PAIR\" >&2; echo second >&2; exit 3";
  for (const bool quiet : {false, true}) {
    const kuvo::ProgramRunner chosen{quiet};
    std::expected<kuvo::RunOutput, kuvo::RunError> result;
    {
      StdioSwap swap(dir);
      result = chosen.run_program_keeping_errors("sh", {"-c", script}, {{"KUVO_RT_PAIR", "paired"}});
    }
    ASSERT_TRUE(result.has_value()) << quiet;
    EXPECT_TRUE(result->exited_normally);
    EXPECT_EQ(result->code, 3u);
    EXPECT_EQ(result->error_output, "first paired\nsecond\n");
    EXPECT_EQ(read_file(dir / "err"), quiet ? "" : "first paired\nsecond\n");
    EXPECT_EQ(read_file(dir / "out"), "");
  }
  auto missing = quiet_runner.run_program_keeping_errors("kuvo-no-such-program-7c1", {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(std::holds_alternative<kuvo::ProgramMissing>(missing.error()));
}

// A process that outlives the program and holds its error output open is not waited for
// beyond the drain's grace once the program has ended.
TEST(RunProgramKeepingErrors, ALingeringHolderOfTheErrorOutputIsNotWaitedFor) {
  kuvo::ProgramRunner quick{true};
  quick.one_second = 100ms;
  const auto start = Clock::now();
  auto result = quick.run_program_keeping_errors("sh", {"-c", "echo said >&2; sleep 20 & exit 0"}, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->code, 0u);
  EXPECT_EQ(result->error_output, "said\n");
  EXPECT_LT(seconds_since(start), 5.0);
}

TEST(RunAttachedChecked, Sentences) {
  EXPECT_TRUE(kuvo::run_attached_checked(runner, "sh", {"-c", "exit 0", "x"}).has_value());
  EXPECT_EQ(kuvo::run_attached_checked(runner, "sh", {"-c", "exit 3", "a", "b"}).error(),
            "\"sh -c exit 3 a\" failed (exit code 3).");
  EXPECT_EQ(kuvo::run_attached_checked(runner, "sh", {"-c", "kill -KILL $$", "a"}).error(),
            "\"sh -c kill -KILL $$ a\" failed (stopped by a signal).");
  EXPECT_EQ(kuvo::run_attached_checked(runner, "kuvo-no-such-program-7c1", {"one", "two", "three", "four"}).error(),
            "\"kuvo-no-such-program-7c1 one two three\" failed (the program was not found).");
}
