#pragma once
// The program runner: the one way the shared library starts outside programs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kuvo/utf8.hpp"

namespace kuvo {

// How much of a child's error output a run keeps: the end of it, which holds the last
// line, the only one that is ever quoted. A program that writes errors without end costs
// no more than this.
inline constexpr std::size_t kept_error_bytes = 64 * 1024;

struct RunOutput {
  std::string output;
  // The last kept_error_bytes of the error output at most, from the start of a character.
  std::string error_output;
  bool exited_normally = false;
  std::uint32_t code = 0;
  // The child wrote more to its standard output than the run takes and was stopped there:
  // `output` is empty (what came is no answer), a file got the first `most + 1` bytes,
  // and the exit fields tell of the kill, not of the program's own end.
  bool output_cut = false;
  // The errno value of a write to the output file that failed (the child was stopped
  // there as well), or 0.
  int output_file_error = 0;
};

// How much of the child's standard output a run takes, and where it goes. A web server
// can send a body without end, and a broken program can print without end; every run
// stops its child once it has one byte more than it takes, so neither memory nor a disk
// fills up.
struct OutputLimit {
  // Far more than the few lines most programs answer with; a run that reads a long
  // listing names a higher bound of its own.
  std::uint64_t most = std::uint64_t{4} << 20;
  // When >= 0, the output is written to this descriptor (the caller's, left open) instead
  // of being kept in `RunOutput::output`.
  int file = -1;
};

struct ExitStatus {
  bool exited_normally = false;
  std::uint32_t code = 0;
};

struct ProgramMissing {};
struct NoAnswerInTime {};
struct Failed {
  std::string text;
  // The errno value when the system refused this process what a run takes (an open file,
  // memory, a process), so that the program was never asked; 0 otherwise.
  int refused = 0;
};
using RunError = std::variant<ProgramMissing, NoAnswerInTime, Failed>;

// Shown: standard output and error on the terminal; ErrorsOnly: standard output to the
// null device; Interactive: standard input from the terminal too; ErrorStream: standard
// output and error both on this program's standard error, so that another program's
// progress is shown without mixing into this program's own output. Standard input is the
// null device but in Interactive.
enum class AttachMode : std::uint8_t { Shown = 0, ErrorsOnly = 1, Interactive = 2, ErrorStream = 3 };

using EnvPair = std::pair<std::string, std::string>;

struct ProgramRunner {
  bool quiet = false;
  // How long one second of run_program's deadlines and of its drain grace lasts: a
  // second in the programs. A test that has to see a deadline pass shortens it instead
  // of sitting through the real one.
  std::chrono::nanoseconds one_second = std::chrono::seconds(1);

  // Runs the program with its outputs collected, killing it at the deadline. The end
  // of the child is learnt from its pipes closing, with a 25 ms poll behind that. Should
  // another process keep the pipes open after the child ended, its output is waited for
  // until the deadline (at least one second), then what arrived is returned. The child
  // reads `input` (the caller's descriptor, left open, from where it stands) when it is
  // >= 0, and the null device otherwise.
  std::expected<RunOutput, RunError> run_program(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 std::uint64_t timeout_seconds,
                                                 std::uint32_t timeout_nanos = 0,
                                                 OutputLimit limit = {}, int input = -1) const;

  std::expected<ExitStatus, RunError> run_program_attached(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<EnvPair>& env,
                                                           AttachMode mode) const;

  // As run_program_attached in ErrorsOnly, and the error output is kept too: it passes
  // through a pipe to this program's standard error (to nothing when quiet), and its last
  // kept_error_bytes come back in error_output, so that a sentence can quote it. No
  // time-out. Only for a program that leaves no process behind holding its error output
  // (Docker's client does; Podman's run hands its output on to the container's monitor).
  std::expected<RunOutput, RunError> run_program_keeping_errors(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                const std::vector<EnvPair>& env) const;
};

// The program as it will be started: a bare name left for the system's own PATH search,
// or a path.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
};
ChildCommand build_command(const std::string& program, const std::vector<std::string>& args);

// How a program started without waiting for it runs.
struct DetachedStart {
  bool quiet_output = false;  // standard output and error on the null device, else shared
  bool new_session = false;   // a session of its own
};

// A program started without waiting for it, whose end can be asked about: from any
// thread, at any time, for as long as a copy lives.
class StartedProgram {
 public:
  struct State;
  explicit StartedProgram(std::shared_ptr<State> state);
  // False once the program has ended.
  bool still_running() const;
  // Sends the signal to the program while it has not ended (to its whole process group
  // when it was started in a session of its own), never to a process that took its number
  // since.
  void send_signal(int number) const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the program without waiting for it: standard input on the null device, no other
// open file of this process beyond the three streams, no blocked signal and SIGPIPE at its
// default, whatever this process set for itself. A bare name is looked up on PATH. A
// thread of its own collects the child's exit, so that a long-running caller keeps no
// finished child behind. Gives the system's error text when the program could not be
// started (a missing file included).
std::expected<StartedProgram, std::string> start_watched(const ChildCommand& command,
                                                         DetachedStart how);
// The same, for a caller that never asks about the program again.
std::expected<void, std::string> start_detached(const ChildCommand& command, DetachedStart how);

// A path as one argument of another program: a path that begins with "-" gets "./" in
// front, so that no program takes it for one of its options; any other path is passed as
// it is.
std::string path_argument(std::string_view path);

// A failed start or wait, from its errno value: ENOENT is ProgramMissing, anything else
// Failed, with `refused` set when the system refused this process a resource.
RunError run_error_from_spawn(int error_number);
std::string describe_run_error(const RunError& error);
// "\n    It said: " and the last line of the text that holds more than white space,
// trimmed and quoted with quoted_line; the empty text when there is none.
std::string said_line(std::string_view text);
// The said line of a container runtime's error output. Docker states the cause of a failed
// call in its line with "Error response from daemon" and may close with lines that only
// name the call ("Error: failed to start containers: ...", "Run 'docker run --help' for
// more information"): its last such line is quoted. Otherwise, and for Podman, said_line.
std::string runtime_said_line(std::string_view program, std::string_view error_output);
// A line of another program as a sentence quotes it: the first 300 characters, and "…"
// after a line that was longer, so that a runaway line stays readable, with its control
// and invisible characters written out (visible_text).
std::string quoted_line(std::string_view line);
// Why a run whose output passed its limit failed, for the parentheses after "failed":
// "it wrote more than 40 MB of output and was stopped there".
std::string describe_output_cut(std::uint64_t most);
std::expected<void, std::string> run_runtime_command(const ProgramRunner& runner,
                                                     const std::string& program,
                                                     const std::vector<std::string>& args);
// run_runtime_command for a call whose answer is read: its standard output.
std::expected<std::string, std::string> run_runtime_query(const ProgramRunner& runner,
                                                          const std::string& program,
                                                          const std::vector<std::string>& args);
std::expected<void, std::string> run_attached_checked(const ProgramRunner& runner,
                                                      const std::string& program,
                                                      const std::vector<std::string>& args);
std::string describe_attached_failure(const std::string& program,
                                      const std::vector<std::string>& args,
                                      std::string_view suffix);

}  // namespace kuvo
