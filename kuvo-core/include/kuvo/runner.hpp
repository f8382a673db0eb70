#pragma once
// The program runner: the one way the shared library starts outside programs.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kuvo {

struct RunOutput {
  std::string output;
  std::string error_output;
  bool exited_normally = false;
  std::uint32_t code = 0;
};

struct ExitStatus {
  bool exited_normally = false;
  std::uint32_t code = 0;
};

struct ProgramMissing {};
struct NoAnswerInTime {};
struct RunFailed {
  std::string text;
};
using RunError = std::variant<ProgramMissing, NoAnswerInTime, RunFailed>;

enum class AttachMode : std::uint8_t { Shown = 0, ErrorsOnly = 1, Interactive = 2 };

using EnvPair = std::pair<std::string, std::string>;

struct ProgramRunner {
  bool quiet = false;

  std::expected<RunOutput, RunError> run_program(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 std::uint64_t timeout_seconds,
                                                 std::uint32_t timeout_nanos = 0) const;

  std::expected<ExitStatus, RunError> run_program_attached(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<EnvPair>& env,
                                                           AttachMode mode) const;
};

std::string describe_run_error(const RunError& error);
std::string said_line(std::string_view text);
std::expected<void, std::string> run_runtime_command(const ProgramRunner& runner,
                                                     const std::string& program,
                                                     const std::vector<std::string>& args);
std::expected<void, std::string> run_attached_checked(const ProgramRunner& runner,
                                                      const std::string& program,
                                                      const std::vector<std::string>& args);
std::string describe_attached_failure(const std::string& program,
                                      const std::vector<std::string>& args,
                                      std::string_view suffix);

}  // namespace kuvo
