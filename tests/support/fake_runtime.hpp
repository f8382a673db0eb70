#pragma once
// A fake container runtime for the tests: a folder of small shell scripts ("podman",
// "docker", or any other program word) that is put on PATH in place of the real programs.
// Each script records every call (its arguments and the values of chosen environment
// variables) and answers as configured: per leading argument words, with an exit code,
// standard output, standard error, an optional wait, or no answer at all.
//
//   FakeRuntime fake;
//   fake.install("podman");
//   fake.answer_listing("podman", ListingStyle::podman_4, {{"vorlet-n8n", "running", {...}}});
//   fake.answer("podman", {"machine", "list"}, FakeAnswer::fails(125, "not as root"));
//   fake.activate();                       // PATH = the fake's folders only, until destruction
//   ... run the code under test ...
//   fake.calls("podman")[0].args           // {"ps", "-a", "--format", ...}
//
// A program that is not installed is missing from PATH. Note that the program runner also
// looks in /opt/podman/bin, /opt/homebrew/bin and /usr/local/bin when PATH has no match:
// really_missing() tells whether a missing program is missing for the runner too.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvo::test {

// What a fake program does for one call, in this order: wait sleep_ms, write out to
// standard output and err to standard error, then end with exit_code; or, when signal is
// set, end by that signal; or, when hang is set, never end by itself (the caller's
// time-out has to kill it).
struct FakeAnswer {
  int exit_code = 0;
  std::string out;
  std::string err;
  unsigned sleep_ms = 0;
  int signal = 0;
  bool hang = false;

  static FakeAnswer prints(std::string out);
  // Ends with the exit code, after printing out and err as they are.
  static FakeAnswer exits(int exit_code, std::string out = {}, std::string err = {});
  // An error line on standard error (a line feed is added) and a non-zero exit code.
  static FakeAnswer fails(int exit_code, std::string error_line);
  static FakeAnswer killed_by(int signal);
  static FakeAnswer hangs();
};

// One recorded call.
struct FakeCall {
  std::string program;
  std::vector<std::string> args;
  // The variables named with record_env: their value, or nullopt when not set.
  std::map<std::string, std::optional<std::string>> env;

  // The arguments joined with one blank, for short assertions.
  std::string joined() const;
};

// The three ways the listing call prints a container.
enum class ListingStyle {
  podman_5,  // state "running"; labels "k=v,k=v"
  podman_4,  // state "Up 6 seconds ago", "Exited (0) 2 seconds ago", "Created"; labels "map[k:v k:v]"
  docker,    // state "running"; labels "k=v,k=v"
};

struct FakeContainer {
  std::string name;
  // "running", "exited", "created" or "paused" (what Podman 5 prints).
  std::string state = "running";
  std::vector<std::pair<std::string, std::string>> labels;
};

// The output of "ps -a --format {{.Names}}\t{{.State}}\t{{.Labels}}" in a style.
std::string listing_output(ListingStyle style, std::span<const FakeContainer> containers);

class FakeRuntime {
 public:
  // Makes a fresh folder under /tmp; installs nothing and leaves PATH alone.
  FakeRuntime();
  // Restores PATH when activated and removes the folder.
  ~FakeRuntime();
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;

  // Puts a script for the program word into the fake folder. Unconfigured calls end with
  // exit code 0 and print nothing.
  void install(const std::string& program);
  // Takes the program away again: it is missing from PATH.
  void uninstall(const std::string& program);

  // The answer to calls of an installed program whose arguments begin with prefix (an
  // empty prefix answers every otherwise unmatched call). The longest matching prefix
  // wins; giving the same prefix again replaces its answers.
  void answer(const std::string& program, std::vector<std::string> prefix, FakeAnswer answer);
  // Answers taken in turn by successive matching calls; the last one repeats. Calls of
  // one rule that start at the same instant may take the same turn: a test that needs a
  // fixed order starts the next call after wait_for_calls sees the earlier one.
  void answer_in_turn(const std::string& program, std::vector<std::string> prefix,
                      std::vector<FakeAnswer> answers);
  // The listing call ("ps ...") prints these containers in the style, exit code 0.
  void answer_listing(const std::string& program, ListingStyle style,
                      std::vector<FakeContainer> containers);

  // The program keeps containers from now on, as a real runtime does, in files of the fake
  // folder: a successful "run" makes one (running, with the labels of its arguments), a
  // successful "create" one that is "created",
  // "start" and "stop" set its state, "rm" removes it, and "ps" lists them in Podman 5's
  // style, unless a later answer of the test takes the call (an earlier answer of "ps" is
  // dropped). `containers` are there already, and no others.
  void keep_containers(const std::string& program, std::span<const FakeContainer> containers = {});
  // Puts a container among those the program keeps, or replaces it.
  void put_container(const std::string& program, const FakeContainer& container);
  // The state of a kept container ("running", "exited"), or "gone".
  std::string kept_state(const std::string& program, const std::string& name) const;

  // Environment variables whose values every later call records.
  void record_env(std::vector<std::string> names);

  // Makes a system program (such as "tar" or "curl") available on the fake PATH, by a
  // link in a folder of its own; the scripts themselves need nothing on PATH.
  void link_tool(const std::string& name);

  // The PATH value: the fake folder, then the tools folder. The real podman and docker
  // in /usr/bin are not on it.
  std::string path_value() const;
  // Sets PATH to path_value() until destruction.
  void activate();

  // Every recorded call, in the order the calls began.
  std::vector<FakeCall> calls() const;
  // The calls of one program word.
  std::vector<FakeCall> calls(std::string_view program) const;
  // Forgets the recorded calls and restarts the turns of answer_in_turn.
  void clear_calls();
  // Waits until at least count calls are recorded; false when the time passes first.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const;

  // Whether the program runner would find no program of this word once PATH holds only
  // the fake folders (that is: it is not installed here, and none of the runner's fixed
  // folders holds one).
  bool really_missing(const std::string& program) const;

  const std::filesystem::path& folder() const { return root_; }
  std::filesystem::path bin_folder() const { return root_ / "bin"; }

 private:
  struct Rule {
    std::vector<std::string> prefix;
    std::vector<FakeAnswer> answers;
  };
  struct Program {
    std::vector<Rule> rules;
    bool keeps_containers = false;
  };

  void write_script(const std::string& program) const;
  std::string script_text(const std::string& program, const Program& config) const;

  std::filesystem::path root_;
  std::map<std::string, Program> programs_;
  std::vector<std::string> env_names_;
  bool activated_ = false;
  std::optional<std::string> saved_path_;
};

}  // namespace kuvo::test
