#include "kuvo/runner.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kuvo/files.hpp"
#include "kuvo/utf8.hpp"
#include "base/posix.hpp"
#include "runtime/spawn.hpp"

extern char** environ;

namespace kuvo {

namespace {

using spawning::spawn;
using spawning::wait_for;
using spawning::StreamPlan;
using Clock = std::chrono::steady_clock;

// How often the waiting thread asks whether the child has ended when nothing else
// wakes it: the bound on noticing the end of a child whose pipes stay open (a
// grandchild inherited them, or the child closed them early).
constexpr auto poll_interval = std::chrono::milliseconds(25);

// Once both pipes are at end of file the child is ending; the kernel makes it
// waitable a few microseconds later. Ask again quickly, backing off to the poll interval
// in case the child only closed its outputs and goes on running.
constexpr auto first_recheck = std::chrono::microseconds(20);

// After the child has ended, the seconds its readers are given to drain what is still in
// the pipes even when the deadline has already passed.
constexpr std::int64_t drain_grace_seconds = 1;

// ---------------------------------------------------------------------------
// The program's file and how the child ended

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

ExitStatus decode_status(int status) {
  const auto bits = static_cast<unsigned>(status);
  return ExitStatus{(bits & 0x7Fu) == 0, (bits >> 8) & 0xFFu};
}

// ---------------------------------------------------------------------------
// Reading the child's two pipes

// Standard output as it arrives, in pieces of at most piece_bytes: growing it never
// copies what came before, so a child stopped at its bound has cost the bound and no more.
class OutputPieces {
 public:
  static constexpr std::size_t piece_bytes = std::size_t{1} << 20;

  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (pieces_.empty() || pieces_.back().size() >= piece_bytes) {
        pieces_.emplace_back();
        // The first piece grows as a short output needs; later ones are known to fill up.
        if (pieces_.size() > 1) pieces_.back().reserve(piece_bytes);
      }
      std::string& last = pieces_.back();
      const std::string_view part = bytes.substr(0, piece_bytes - last.size());
      last.append(part);
      bytes.remove_prefix(part.size());
    }
  }

  // All of it in one text; each piece is let go once copied, so that the whole is held
  // about once.
  std::string take() {
    std::string all;
    if (pieces_.size() == 1) {
      all = std::move(pieces_.front());
    } else {
      std::size_t total = 0;
      for (const std::string& piece : pieces_) total += piece.size();
      all.reserve(total);
      for (std::string& piece : pieces_) {
        all += piece;
        std::string().swap(piece);
      }
    }
    pieces_.clear();
    return all;
  }

  std::string copy() const {
    std::string all;
    for (const std::string& piece : pieces_) all += piece;
    return all;
  }

  void clear() { pieces_.clear(); }

 private:
  std::vector<std::string> pieces_;
};

// The end of the error output: the last kept_error_bytes, trimmed now and then so that
// trimming costs little per byte.
class ErrorTail {
 public:
  void append(std::string_view bytes) {
    text_.append(bytes);
    if (text_.size() >= 2 * kept_error_bytes) trim();
  }

  // The tail, from the first character that begins in it.
  std::string take() {
    trim();
    if (cut_) {
      std::size_t start = 0;
      while (start < text_.size() && start < 3 && (static_cast<unsigned char>(text_[start]) & 0xC0) == 0x80) ++start;
      text_.erase(0, start);
    }
    return std::move(text_);
  }

  std::string copy() const { return ErrorTail(*this).take(); }

 private:
  void trim() {
    if (text_.size() <= kept_error_bytes) return;
    text_.erase(0, text_.size() - kept_error_bytes);
    cut_ = true;
  }

  std::string text_;
  bool cut_ = false;
};

// Shared by the waiting thread and the two readers of one run. Held through shared
// pointers so that readers detached at a deadline can finish on their own.
struct Collector {
  std::mutex lock;
  std::condition_variable changed;
  // The bytes while reading; text holds them decoded once done.
  OutputPieces output;
  ErrorTail errors;
  std::string text[2];
  bool done[2] = {false, false};
  // What the run takes of standard output, and why its reader stopped early: the limit
  // was passed, or a write to the output file failed. Either way the child is stopped.
  OutputLimit limit;
  bool cut = false;
  int file_error = 0;
  // Set once the run no longer waits for a reader: a detached reader then writes nothing
  // more into the caller's file.
  bool abandoned = false;
  // Where the error output is also written as it comes, or -1. Set before the readers
  // start.
  int echo_errors = -1;
  bool both_done() const { return done[0] && done[1]; }
  bool stopped_early() const { return cut || file_error != 0; }
};

// The bytes as text: kept as they are when they are valid UTF-8, as a long listing is,
// rather than copied.
std::string decoded_text(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
}

// What a reader has kept so far, as text, under the collector's lock. Standard output
// past its limit is no answer and is not kept.
std::string kept_text(Collector& collector, int index, bool take) {
  if (index == 1) return decoded_text(take ? collector.errors.take() : collector.errors.copy());
  if (collector.cut) {
    collector.output.clear();
    return {};
  }
  return decoded_text(take ? collector.output.take() : collector.output.copy());
}

// Takes one chunk of standard output under the collector's lock: kept, or written to the
// run's file, up to one byte past the limit. False once the reader is to stop.
bool take_output(Collector& collector, std::string_view chunk, std::uint64_t& taken) {
  const OutputLimit& limit = collector.limit;
  const std::uint64_t room =
      limit.most == std::numeric_limits<std::uint64_t>::max() ? limit.most : limit.most + 1 - taken;
  if (chunk.size() > room) chunk = chunk.substr(0, static_cast<std::size_t>(room));
  if (collector.abandoned) return false;
  if (limit.file >= 0) {
    if (const int error = write_all(limit.file, chunk); error != 0) {
      collector.file_error = error;
      return false;
    }
  } else {
    collector.output.append(chunk);
  }
  taken += chunk.size();
  if (taken > limit.most) {
    collector.cut = true;
    return false;
  }
  return true;
}

// The body of a reader thread: reads one pipe to end of file (a read error ends the
// reading and keeps what was read), closes it and turns the bytes into text. A reader
// that fails gives the empty text.
void read_pipe_to_end(const std::shared_ptr<Collector>& collector, int index, int fd) {
  posix::UniqueFd pipe(fd);
  char buffer[65536];
  bool failed = false;
  try {
    // Chunk by chunk rather than in one read_all: what has arrived is kept even when the
    // run stops waiting for the rest.
    std::uint64_t taken = 0;
    for (;;) {
      const auto got = posix::read_some(pipe.get(), buffer, sizeof buffer);
      if (!got || *got == 0) break;
      // Outside the lock: a terminal that is slow to take it holds up no one else.
      if (index == 1 && collector->echo_errors >= 0) (void)write_all(collector->echo_errors, {buffer, *got});
      std::unique_lock guard(collector->lock);
      if (index == 0) {
        if (!take_output(*collector, std::string_view(buffer, *got), taken)) {
          guard.unlock();
          // The waiting thread stops the child; closing the pipe stops its writes at once.
          collector->changed.notify_all();
          break;
        }
      } else {
        collector->errors.append(std::string_view(buffer, *got));
      }
    }
  } catch (...) {
    failed = true;
  }
  pipe.reset();
  {
    // Under the lock from the bytes to the text, so that a run that stops waiting meanwhile
    // finds one or the other.
    std::lock_guard guard(collector->lock);
    std::string decoded;
    if (!failed) {
      try {
        decoded = kept_text(*collector, index, true);
      } catch (...) {
        decoded.clear();
      }
    }
    collector->text[index] = std::move(decoded);
    collector->done[index] = true;
  }
  collector->changed.notify_all();
}

std::string command_text(const std::string& program, const std::vector<std::string>& args,
                         std::size_t count) {
  std::string text = "\"" + program + " ";
  for (std::size_t i = 0; i < count && i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  text += '"';
  return text;
}

// ---------------------------------------------------------------------------
// One run of a program with its outputs collected: start, wait until the deadline, drain

// The child of one run and the two threads reading its outputs. Readers still running
// when the run is given up (at the deadline, or when another process keeps the pipes
// open) are left to finish on their own.
struct Run {
  pid_t pid = -1;
  std::shared_ptr<Collector> collector;
  std::thread readers[2];

  Run() = default;
  Run(Run&&) = default;
  Run& operator=(Run&&) = delete;
  ~Run() {
    for (auto& reader : readers) {
      if (reader.joinable()) reader.detach();
    }
  }
};

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);  // a failure (already gone) changes nothing below
  (void)wait_for(pid);
}

// Starts the thread that reads one pipe. A reader that starts owns the pipe; one that does
// not leaves it to `read_end`. 0, or the errno value of the thread that could not start.
int start_reader(Run& run, int index, posix::UniqueFd& read_end) {
  const int fd = read_end.get();
  try {
    run.readers[index] =
        std::thread([collector = run.collector, index, fd] { read_pipe_to_end(collector, index, fd); });
    read_end.release();
    return 0;
  } catch (const std::system_error& system_error) {
    return system_error.code().value();
  } catch (...) {
    return ENOMEM;
  }
}

// Starts the child with its outputs on two pipes, and a reader on each; its standard input
// is `input` when that is a descriptor, and the error output is also written to
// echo_errors when that is one.
std::expected<Run, RunError> start_run(const ChildCommand& command, const OutputLimit& limit, int input = -1,
                                       char** envp = environ, int echo_errors = -1) {
  auto out = posix::open_pipe();
  if (!out) return std::unexpected(run_error_from_spawn(out.error()));
  auto err = posix::open_pipe();
  if (!err) return std::unexpected(run_error_from_spawn(err.error()));

  StreamPlan streams;
  streams.stdin_fd = input;
  streams.stdout_fd = out->write_end.get();
  streams.stderr_fd = err->write_end.get();
  const auto spawned = spawn(command, streams, envp);
  // Only the child holds the writing ends from here on, so the readers see the end of
  // the pipes when it ends.
  out->write_end.reset();
  err->write_end.reset();
  if (!spawned) return std::unexpected(run_error_from_spawn(spawned.error()));

  Run run;
  run.pid = *spawned;
  run.collector = std::make_shared<Collector>();
  run.collector->limit = limit;
  run.collector->echo_errors = echo_errors;
  int error = start_reader(run, 0, out->read_end);
  if (error == 0) error = start_reader(run, 1, err->read_end);
  if (error != 0) {
    // Without a reader the child could stall on a full pipe: stop it rather than hang.
    kill_and_reap(run.pid);
    return std::unexpected(run_error_from_spawn(error));
  }
  return run;
}

Clock::time_point deadline_after(std::uint64_t seconds, std::uint32_t nanos, std::chrono::nanoseconds one_second) {
  const auto now = Clock::now();
  // Anything beyond a century is as good as no deadline. A real time point rather than
  // time_point::max(), which some libraries overflow when they turn it into a wait.
  constexpr std::uint64_t century = 100ull * 365 * 24 * 3600;
  if (seconds > century) return now + one_second * static_cast<std::int64_t>(century);
  // The nanoseconds are a fraction of one second.
  return now + one_second * static_cast<std::int64_t>(seconds) +
         one_second * static_cast<std::int64_t>(nanos) / std::nano::den;
}

// Waits until the child has ended and gives its wait status; at the deadline the child
// is killed instead. Between two looks the thread sleeps until both readers reach the end
// of their pipes, which is when a child usually ends, or for one poll interval at most.
std::expected<int, RunError> wait_for_end(const Run& run, Clock::time_point deadline) {
  Collector& collector = *run.collector;
  auto recheck = std::chrono::duration_cast<Clock::duration>(first_recheck);
  int status = 0;
  for (;;) {
    const pid_t waited = ::waitpid(run.pid, &status, WNOHANG);
    if (waited == run.pid) return status;
    if (waited < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RunError{Failed{os_error_text(errno)}});
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      kill_and_reap(run.pid);
      return std::unexpected(RunError{NoAnswerInTime{}});
    }
    std::unique_lock guard(collector.lock);
    if (collector.stopped_early()) {
      // The run has all of the output it takes: the rest is not waited for.
      guard.unlock();
      ::kill(run.pid, SIGKILL);
      const auto ended = wait_for(run.pid);
      if (!ended) return std::unexpected(RunError{Failed{os_error_text(ended.error())}});
      return *ended;
    }
    if (collector.both_done()) {
      // The outputs are closed: the child is ending (or closed them and runs on).
      guard.unlock();
      std::this_thread::sleep_until(std::min(now + recheck, deadline));
      recheck = std::min<Clock::duration>(recheck * 2, poll_interval);
    } else {
      // Woken early when both readers reach end of file.
      collector.changed.wait_until(guard, std::min(now + poll_interval, deadline),
                                   [&] { return collector.both_done() || collector.stopped_early(); });
    }
  }
}

// The ended child's status with its outputs. A process that inherited the pipes may keep
// them open after the child ended; the readers are waited for no longer than the deadline
// (and a short grace to drain the pipes), then what they have read is kept.
RunOutput drain(Run& run, int status, Clock::time_point deadline, Clock::duration grace) {
  RunOutput result;
  const ExitStatus exit = decode_status(status);
  result.exited_normally = exit.exited_normally;
  result.code = exit.code;
  Collector& collector = *run.collector;
  std::unique_lock guard(collector.lock);
  const bool drained = collector.changed.wait_until(guard, std::max(deadline, Clock::now() + grace),
                                                    [&] { return collector.both_done(); });
  result.output_cut = collector.cut;
  result.output_file_error = collector.file_error;
  if (drained) {
    guard.unlock();
    run.readers[0].join();
    run.readers[1].join();
    result.output = std::move(collector.text[0]);
    result.error_output = std::move(collector.text[1]);
  } else {
    // Readers left running write nothing more into the caller's file once this returns.
    collector.abandoned = true;
    for (int i = 0; i < 2; ++i) {
      (i == 0 ? result.output : result.error_output) =
          collector.done[i] ? collector.text[i] : kept_text(collector, i, false);
    }
  }
  return result;
}

// The caller's environment with each pair set in order; a later pair of the same name
// replaces an earlier one. `pointers` is the list a child is started with.
struct ChildEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
};

std::unique_ptr<ChildEnvironment> environment_with(const std::vector<EnvPair>& env) {
  auto made = std::make_unique<ChildEnvironment>();
  std::vector<std::string>& entries = made->entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : env) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    entries.push_back(prefix + value);
  }
  made->pointers.reserve(entries.size() + 1);
  for (auto& entry : entries) made->pointers.push_back(entry.data());
  made->pointers.push_back(nullptr);
  return made;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string said_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t start = text.rfind('\n');
    const std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    const std::string_view trimmed = utf8::trim(line);
    if (!trimmed.empty()) return "\n    It said: " + quoted_line(trimmed);
    if (start == std::string_view::npos) break;
    text = text.substr(0, start);
  }
  return "";
}

std::string runtime_said_line(std::string_view program, std::string_view error_output) {
  if (program == "docker") {
    constexpr std::string_view cause = "Error response from daemon";
    const std::size_t at = error_output.rfind(cause);
    if (at != std::string_view::npos) {
      const std::size_t feed_before = error_output.rfind('\n', at);
      const std::size_t begin = feed_before == std::string_view::npos ? 0 : feed_before + 1;
      const std::size_t end = error_output.find('\n', at);
      return said_line(error_output.substr(begin, end == std::string_view::npos ? end : end - begin));
    }
  }
  return said_line(error_output);
}

std::string quoted_line(std::string_view line) {
  constexpr std::size_t most_characters = 300;
  std::size_t at = 0;
  for (std::size_t count = 0; count < most_characters && at < line.size(); ++count) {
    at += utf8::next_scalar(line, at).length;
  }
  // Written out as every text from outside is: another program may pass on words that are
  // not its own (Podman a registry's message), and an escape sequence among them must not
  // reach the terminal.
  if (at == line.size()) return visible_text(line);
  return visible_text(line.substr(0, at)) + "\xE2\x80\xA6";  // "…"
}

std::string describe_output_cut(std::uint64_t most) {
  constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
  const std::string amount = most >= mebibyte && most % mebibyte == 0 ? std::to_string(most / mebibyte) + " MB"
                                                                       : std::to_string(most) + " bytes";
  return "it wrote more than " + amount + " of output and was stopped there";
}

std::string path_argument(std::string_view path) {
  std::string argument;
  if (path.starts_with('-')) argument = "./";
  argument += path;
  return argument;
}

RunError run_error_from_spawn(int error_number) {
  if (error_number == ENOENT) return ProgramMissing{};
  const bool refused = error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM ||
                       error_number == EAGAIN;
  return Failed{os_error_text(error_number), refused ? error_number : 0};
}

std::expected<void, std::string> start_detached(const ChildCommand& command, DetachedStart how) {
  auto started = start_watched(command, how);
  if (!started) return std::unexpected(std::move(started.error()));
  return {};
}

ChildCommand build_command(const std::string& program, const std::vector<std::string>& args) {
  ChildCommand command{program, args};
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view part = rest.substr(0, colon);
      // An empty part is the current folder: the bare name is tested relative to it.
      const std::string candidate = part.empty() ? program : std::string(part) + "/" + program;
      if (is_regular_file(candidate)) return command;  // the system's own search finds it
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (program.find('/') != std::string::npos) return command;
  for (const char* folder : {"/opt/podman/bin", "/opt/homebrew/bin", "/usr/local/bin"}) {
    std::string candidate = std::string(folder) + "/" + program;
    if (is_regular_file(candidate)) {
      command.program = std::move(candidate);
      return command;
    }
  }
  return command;
}

std::expected<RunOutput, RunError> ProgramRunner::run_program(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             std::uint64_t timeout_seconds,
                                                             std::uint32_t timeout_nanos,
                                                             OutputLimit limit, int input) const {
  auto run = start_run(build_command(program, args), limit, input);
  if (!run) return std::unexpected(std::move(run.error()));
  const Clock::time_point deadline = deadline_after(timeout_seconds, timeout_nanos, one_second);
  const auto status = wait_for_end(*run, deadline);
  if (!status) {
    // At the deadline no reader may go on writing into the caller's file.
    std::lock_guard guard(run->collector->lock);
    run->collector->abandoned = true;
    return std::unexpected(status.error());
  }
  return drain(*run, *status, deadline, one_second * drain_grace_seconds);
}

std::expected<ExitStatus, RunError> ProgramRunner::run_program_attached(const std::string& program,
                                                                        const std::vector<std::string>& args,
                                                                        const std::vector<EnvPair>& env,
                                                                        AttachMode mode) const {
  const ChildCommand command = build_command(program, args);
  StreamPlan streams;
  if (quiet) {
    streams.stdout_null = true;
    streams.stderr_null = true;
  } else if (mode == AttachMode::ErrorsOnly) {
    streams.stdout_null = true;
  } else if (mode == AttachMode::Interactive) {
    streams.stdin_inherited = true;
  } else if (mode == AttachMode::ErrorStream) {
    streams.stdout_fd = STDERR_FILENO;
  }

  const auto environment = environment_with(env);
  const auto spawned = spawn(command, streams, environment->pointers.data());
  if (!spawned) return std::unexpected(run_error_from_spawn(spawned.error()));
  const auto status = wait_for(*spawned);
  if (!status) return std::unexpected(run_error_from_spawn(status.error()));
  return decode_status(*status);
}

std::expected<RunOutput, RunError> ProgramRunner::run_program_keeping_errors(const std::string& program,
                                                                             const std::vector<std::string>& args,
                                                                             const std::vector<EnvPair>& env) const {
  const auto environment = environment_with(env);
  auto run = start_run(build_command(program, args), OutputLimit{}, -1, environment->pointers.data(),
                       quiet ? -1 : STDERR_FILENO);
  if (!run) return std::unexpected(std::move(run.error()));
  // No deadline: as long as a century.
  const auto status = wait_for_end(*run, deadline_after(std::numeric_limits<std::uint64_t>::max(), 0, one_second));
  if (!status) return std::unexpected(status.error());
  // The child has ended: its outputs are drained for a short grace, not waited for without end.
  return drain(*run, *status, Clock::now(), one_second * drain_grace_seconds);
}

std::string describe_run_error(const RunError& error) {
  if (std::holds_alternative<ProgramMissing>(error)) return "the program was not found";
  if (std::holds_alternative<NoAnswerInTime>(error)) return "no answer in time";
  return std::get<Failed>(error).text;
}

std::expected<void, std::string> run_runtime_command(const ProgramRunner& runner, const std::string& program,
                                                     const std::vector<std::string>& args) {
  if (auto ran = run_runtime_query(runner, program, args); !ran) return std::unexpected(std::move(ran.error()));
  return {};
}

std::expected<std::string, std::string> run_runtime_query(const ProgramRunner& runner, const std::string& program,
                                                          const std::vector<std::string>& args) {
  const OutputLimit limit;
  auto result = runner.run_program(program, args, 120, 0, limit);
  const std::string text = command_text(program, args, args.size());
  if (!result) return std::unexpected(text + " failed (" + describe_run_error(result.error()) + ").");
  if (result->output_cut) return std::unexpected(text + " failed (" + describe_output_cut(limit.most) + ").");
  if (!result->exited_normally || result->code != 0) {
    return std::unexpected(text + " failed." + runtime_said_line(program, result->error_output));
  }
  return std::move(result->output);
}

std::string describe_attached_failure(const std::string& program, const std::vector<std::string>& args,
                                      std::string_view suffix) {
  return command_text(program, args, 3) + " failed" + std::string(suffix);
}

std::expected<void, std::string> run_attached_checked(const ProgramRunner& runner, const std::string& program,
                                                      const std::vector<std::string>& args) {
  const auto result = runner.run_program_attached(program, args, {}, AttachMode::ErrorsOnly);
  if (!result) {
    return std::unexpected(describe_attached_failure(program, args, " (" + describe_run_error(result.error()) + ")."));
  }
  if (!result->exited_normally) return std::unexpected(describe_attached_failure(program, args, " (stopped by a signal)."));
  if (result->code != 0) {
    return std::unexpected(
        describe_attached_failure(program, args, " (exit code " + std::to_string(result->code) + ")."));
  }
  return {};
}

}  // namespace kuvo
