/*
 * Builds fake command-line programs as generated /bin/sh scripts in a private temporary folder,
 * and reads back what those scripts record. FakeRuntime holds, per program word, a list of prefix
 * rules with their answers. Every change to the rules, to the recorded variable names or to
 * container keeping regenerates the whole script through write_script and script_text. Each script
 * appends one record to calls.log and counts turns per rule in files of the turns folder before it
 * answers; calls() parses that log back into FakeCall values. install must come before answer,
 * answer_in_turn or keep_containers for the same program.
 */
#include "fake_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kuvo::test {

namespace {

namespace fs = std::filesystem;

// Separators of the call log: one record per call, one field per argument.
constexpr char record_separator = '\x1e';
constexpr char field_separator = '\x1f';

// Single quotes make the shell take every byte literally; each embedded quote becomes '\'' (close,
// escaped quote, reopen), so it's yields 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// The name is spliced into the script as ${name+x} and $name, so it must be a letter or underscore
// followed by letters, digits or underscores: "_x1" passes, "1x" and "A-B" fail.
bool is_shell_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Only words that name a plain file directly inside bin_folder() pass: empty words, any word with
// a slash, and the . and .. entries are rejected.
bool is_program_word(std::string_view word) {
  return !word.empty() && word.find('/') == std::string_view::npos && word != "." && word != "..";
}

// A failed open or write surfaces at flush and becomes a runtime_error naming the path.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A missing or unreadable file reads as an empty string, which kept_state treats as gone and
// calls() as no records.
std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// `success` runs before a successful end: the bookkeeping of a program that keeps its
// containers.
std::string answer_code(const FakeAnswer& answer, const std::string& success) {
  // Produces the body of one case branch, with each line indented four spaces, in the order wait,
  // output, error output, signal, hang, bookkeeping, exit.
  std::string code;
  if (answer.sleep_ms > 0) {
    char seconds[32];
    // %03u keeps the milliseconds as three digits: 1500 becomes 1.500 and 75 becomes 0.075.
    std::snprintf(seconds, sizeof seconds, "%u.%03u", answer.sleep_ms / 1000, answer.sleep_ms % 1000);
    code += "    /bin/sleep " + std::string(seconds) + " </dev/null >/dev/null 2>&1\n";
  }
  // printf '%s' prints the text exactly, with no escape processing and no added line feed.
  if (!answer.out.empty()) code += "    printf '%s' " + shell_quote(answer.out) + "\n";
  if (!answer.err.empty()) code += "    printf '%s' " + shell_quote(answer.err) + " >&2\n";
  // $$ is the script's own process, so a signal with a terminating default action ends the script
  // here and the lines after it do not run.
  if (answer.signal != 0) code += "    kill -" + std::to_string(answer.signal) + " $$\n";
  // exec, so that the process the caller kills is the one holding its pipes.
  if (answer.hang) code += "    exec /bin/sleep 3600 </dev/null\n";
  // The bookkeeping runs only when the exit code is 0, so a failing answer leaves the kept
  // containers untouched.
  if (answer.exit_code == 0) code += success;
  code += "    exit " + std::to_string(answer.exit_code) + "\n";
  return code;
}

// The shell functions of a program that keeps its containers in files of a folder, with
// nothing but the shell's own commands (the script's PATH holds only the fakes): "keep"
// books a successful run, start, stop or rm; "listing" prints the containers as Podman 5
// does. Each file holds the state and the labels ("k=v,k=v") on two lines.
std::string keeping_code(const fs::path& folder) {
  // The folder path is quoted into state=. For run or create, keep collects --name and the --label
  // values (joined with commas) and books nothing without a name. rm takes the last argument as
  // the name. start and stop of an unknown name do nothing.
  return "state=" + shell_quote(folder.string()) + R"sh(
put() { printf '%s\n%s\n' "$2" "$3" > "$state/c.$1"; }
labels_of() { labels=; [ -f "$state/c.$1" ] && { read -r _ ; read -r labels; } < "$state/c.$1"; }
keep() {
  case "$1" in
    run|create) name= labels= made=running
         [ "$1" = create ] && made=created
         while [ $# -gt 0 ]; do
           case "$1" in
             --name) name=$2; shift ;;
             --label) labels=${labels:+$labels,}$2; shift ;;
           esac
           shift
         done
         [ -n "$name" ] && put "$name" "$made" "$labels" ;;
    start|stop) [ -f "$state/c.$2" ] || return 0
         labels_of "$2"
         if [ "$1" = start ]; then put "$2" running "$labels"; else put "$2" exited "$labels"; fi ;;
    rm) for name; do :; done
        [ -f "$state/c.$name" ] && /bin/rm -f "$state/c.$name" ;;
  esac
  return 0
}
listing() {
  for f in "$state"/c.*; do
    [ -f "$f" ] || continue
    { read -r word; read -r labels; } < "$f"
    printf '%s\t%s\t%s\n' "${f##*/c.}" "$word" "$labels"
  done
}
)sh";
}

// running and exited get fixed Podman 4 texts and an empty state stays empty; any other word gets
// its first letter capitalised, so created becomes Created.
std::string podman_4_state(const std::string& state) {
  if (state == "running") return "Up 6 seconds ago";
  if (state == "exited") return "Exited (0) 2 seconds ago";
  if (state.empty()) return state;
  std::string word = state;
  if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

}  // namespace

FakeAnswer FakeAnswer::prints(std::string out) {
  FakeAnswer answer;
  answer.out = std::move(out);
  return answer;
}

FakeAnswer FakeAnswer::exits(int exit_code, std::string out, std::string err) {
  FakeAnswer answer;
  answer.exit_code = exit_code;
  answer.out = std::move(out);
  answer.err = std::move(err);
  return answer;
}

FakeAnswer FakeAnswer::fails(int exit_code, std::string error_line) {
  FakeAnswer answer;
  answer.exit_code = exit_code;
  answer.err = std::move(error_line) + "\n";
  return answer;
}

FakeAnswer FakeAnswer::killed_by(int signal) {
  FakeAnswer answer;
  answer.signal = signal;
  return answer;
}

FakeAnswer FakeAnswer::hangs() {
  FakeAnswer answer;
  answer.hang = true;
  return answer;
}

// An argument holding a blank cannot be told apart here: {"a b"} and {"a", "b"} both give a b.
std::string FakeCall::joined() const {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// Gives one line per container in input order, with the name, state and labels separated by tabs.
std::string listing_output(ListingStyle style, std::span<const FakeContainer> containers) {
  std::string out;
  for (const FakeContainer& container : containers) {
    std::string labels;
    if (style == ListingStyle::podman_4) {
      // Go prints a map with its keys in order.
      auto sorted = container.labels;
      // Sorting pairs orders them by key, then by value, so labels b=2, a=1 print as map[a:1 b:2].
      std::sort(sorted.begin(), sorted.end());
      labels = "map[";
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) labels += ' ';
        labels += sorted[i].first + ":" + sorted[i].second;
      }
      labels += "]";
    } else {
      // Podman 5 and docker keep the labels in the given order, for example a=1,b=2.
      for (std::size_t i = 0; i < container.labels.size(); ++i) {
        if (i > 0) labels += ',';
        labels += container.labels[i].first + "=" + container.labels[i].second;
      }
    }
    std::string state = style == ListingStyle::podman_4 ? podman_4_state(container.state) : container.state;
    out += container.name + "\t" + state + "\t" + labels + "\n";
  }
  return out;
}

FakeRuntime::FakeRuntime() {
  // mkdtemp replaces XXXXXX in place and creates a uniquely named folder. bin holds the scripts,
  // tools holds the links of link_tool, and turns holds the counters of answer_in_turn.
  std::string pattern = (fs::temp_directory_path() / "kuvo-fake-runtime-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  root_ = pattern;
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "tools");
  fs::create_directories(root_ / "turns");
}

FakeRuntime::~FakeRuntime() {
  // PATH is touched only if activate ran; a PATH that was unset at activation is unset again.
  if (activated_) {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  std::error_code error;
  fs::remove_all(root_, error);
}

void FakeRuntime::install(const std::string& program) {
  if (!is_program_word(program)) throw std::invalid_argument("not a program word: " + program);
  // try_emplace keeps the existing rules when a program is installed twice, so reinstalling only
  // rewrites the same script.
  programs_.try_emplace(program);
  write_script(program);
}

void FakeRuntime::uninstall(const std::string& program) {
  // Dropping the configuration means a later install starts with no rules; a missing script file
  // is ignored through the error code.
  programs_.erase(program);
  std::error_code error;
  fs::remove(bin_folder() / program, error);
}

void FakeRuntime::answer(const std::string& program, std::vector<std::string> prefix, FakeAnswer answer) {
  answer_in_turn(program, std::move(prefix), {std::move(answer)});
}

void FakeRuntime::answer_in_turn(const std::string& program, std::vector<std::string> prefix,
                                 std::vector<FakeAnswer> answers) {
  if (answers.empty()) throw std::invalid_argument("answer_in_turn needs at least one answer");
  auto found = programs_.find(program);
  if (found == programs_.end()) throw std::logic_error("install " + program + " before giving it answers");
  auto& rules = found->second.rules;
  // A rule is found by an equal prefix; a repeat keeps the rule's position and so its index.
  auto same = std::find_if(rules.begin(), rules.end(), [&](const Rule& rule) { return rule.prefix == prefix; });
  if (same != rules.end()) {
    // The turn file is named after the rule index, which is unchanged, so later calls continue
    // from the turn already reached.
    same->answers = std::move(answers);
  } else {
    rules.push_back(Rule{std::move(prefix), std::move(answers)});
  }
  write_script(program);
}

void FakeRuntime::answer_listing(const std::string& program, ListingStyle style,
                                 std::vector<FakeContainer> containers) {
  // The listing becomes a rule for the single word ps, so every call starting with ps gets it,
  // whatever its other arguments.
  answer(program, {"ps"}, FakeAnswer::prints(listing_output(style, containers)));
}

void FakeRuntime::keep_containers(const std::string& program, std::span<const FakeContainer> containers) {
  auto found = programs_.find(program);
  if (found == programs_.end()) throw std::logic_error("install " + program + " before it keeps containers");
  found->second.keeps_containers = true;
  // An earlier ps rule is dropped so that the kept listing answers ps; a ps rule added later wins
  // again.
  std::erase_if(found->second.rules, [](const Rule& rule) { return rule.prefix == std::vector<std::string>{"ps"}; });
  const fs::path folder = root_ / "containers" / program;
  // The folder is emptied first, so afterwards only the given containers exist.
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const FakeContainer& container : containers) put_container(program, container);
  write_script(program);
}

void FakeRuntime::put_container(const std::string& program, const FakeContainer& container) {
  std::string labels;
  for (const auto& [key, value] : container.labels) labels += (labels.empty() ? "" : ",") + key + "=" + value;
  // Writes the same two lines as the script's put(): the state, then the labels as k=v,k=v.
  // write_text throws if keep_containers has not made the folder.
  write_text(root_ / "containers" / program / ("c." + container.name), container.state + "\n" + labels + "\n");
}

std::string FakeRuntime::kept_state(const std::string& program, const std::string& name) const {
  const std::string text = read_text(root_ / "containers" / program / ("c." + name));
  if (text.empty()) return "gone";
  // The state is the first line; a missing or empty file reads as gone.
  return text.substr(0, text.find('\n'));
}

void FakeRuntime::record_env(std::vector<std::string> names) {
  // All names are checked before any is stored, since they are pasted into shell code.
  for (const std::string& name : names) {
    if (!is_shell_name(name)) throw std::invalid_argument("not a variable name: " + name);
  }
  env_names_ = std::move(names);
  // Every installed script is rewritten so that its next calls record these variables.
  for (const auto& [program, config] : programs_) write_script(program);
}

void FakeRuntime::link_tool(const std::string& name) {
  // The first regular file in these folders is linked, and an existing link of that name is
  // replaced; is_regular_file follows symbolic links.
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    fs::path target = fs::path(folder) / name;
    std::error_code error;
    if (fs::is_regular_file(target, error)) {
      fs::path link = root_ / "tools" / name;
      fs::remove(link, error);
      fs::create_symlink(target, link);
      return;
    }
  }
  throw std::runtime_error("no system program " + name);
}

std::string FakeRuntime::path_value() const {
  // The bin folder comes first, so an installed fake shadows a linked tool of the same name.
  return bin_folder().string() + ":" + (root_ / "tools").string();
}

void FakeRuntime::activate() {
  // Only the first activation saves PATH, so a second call does not save the fake value as the one
  // to restore.
  if (!activated_) {
    const char* path = std::getenv("PATH");
    if (path != nullptr) saved_path_ = path;
    activated_ = true;
  }
  ::setenv("PATH", path_value().c_str(), 1);
}

// Fields of a record are: program, argument count, that many arguments, then the variables, each
// as name=value or as a bare name when unset. With | standing for the field separator,
// podman|2|ps|-a|HOME=/h gives args {ps, -a} and env HOME=/h.
std::vector<FakeCall> FakeRuntime::calls() const {
  std::vector<FakeCall> out;
  std::string log = read_text(root_ / "calls.log");
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find(record_separator, start);
    if (end == std::string::npos) break;  // a call still writing its record
    std::vector<std::string> fields;
    std::string_view record(log.data() + start, end - start);
    std::size_t field_start = 0;
    while (true) {
      std::size_t field_end = record.find(field_separator, field_start);
      // A length of npos takes the rest of the record, so the last field is kept too.
      fields.emplace_back(record.substr(field_start, field_end - field_start));
      if (field_end == std::string_view::npos) break;
      field_start = field_end + 1;
    }
    start = end + 1;
    // A record with fewer than two fields has no count and is skipped.
    if (fields.size() < 2) continue;
    FakeCall call;
    call.program = fields[0];
    std::size_t count = std::stoul(fields[1]);
    std::size_t i = 2;
    for (; i < fields.size() && call.args.size() < count; ++i) call.args.push_back(fields[i]);
    for (; i < fields.size(); ++i) {
      std::size_t equals = fields[i].find('=');
      // A field without = means the variable was unset for that call; name= means it was set but
      // empty.
      if (equals == std::string::npos) {
        call.env[fields[i]] = std::nullopt;
      } else {
        call.env[fields[i].substr(0, equals)] = fields[i].substr(equals + 1);
      }
    }
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<FakeCall> FakeRuntime::calls(std::string_view program) const {
  std::vector<FakeCall> all = calls();
  std::vector<FakeCall> out;
  for (FakeCall& call : all) {
    if (call.program == program) out.push_back(std::move(call));
  }
  return out;
}

// Removing the turns folder resets every rule's turn counter, so answer_in_turn starts again from
// its first answer.
void FakeRuntime::clear_calls() {
  std::error_code error;
  fs::remove(root_ / "calls.log", error);
  fs::remove_all(root_ / "turns", error);
  fs::create_directories(root_ / "turns", error);
}

bool FakeRuntime::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is checked before the deadline, so a count already reached returns true even with a
  // zero limit; otherwise the log is polled every 10 ms.
  while (calls().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool FakeRuntime::really_missing(const std::string& program) const {
  // An installed program is never missing; otherwise it is missing only if none of the three fixed
  // folders holds a regular file of that name.
  if (programs_.contains(program)) return false;
  for (const char* folder : {"/opt/podman/bin", "/opt/homebrew/bin", "/usr/local/bin"}) {
    std::error_code error;
    if (fs::is_regular_file(fs::path(folder) / program, error)) return false;
  }
  return true;
}

void FakeRuntime::write_script(const std::string& program) const {
  fs::path path = bin_folder() / program;
  fs::path temporary = bin_folder() / ("." + program + ".new");
  // The script is written to a hidden sibling and renamed over the old one, so a call starting
  // meanwhile runs either the old or the new script whole.
  write_text(temporary, script_text(program, programs_.at(program)));
  fs::permissions(temporary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  fs::rename(temporary, path);
}

std::string FakeRuntime::script_text(const std::string& program, const Program& config) const {
  const std::string fs_char(1, field_separator);
  // Builds the script in stages: record the call, choose a rule index, take that rule's turn,
  // append the record, list or book kept containers, then pick the answer by rule and turn.
  std::string s = "#!/bin/sh\n# A fake \"" + program + "\" for the tests: records the call, then answers.\n";

  // The record of this call: program, argument count, arguments, recorded variables.
  s += "rec=" + shell_quote(program + fs_char) + "\"$#\"\n";
  s += "for a do rec=\"$rec" + fs_char + "$a\"; done\n";
  for (const std::string& name : env_names_) {
    // ${name+x} is x only when the variable is set, even to an empty value, so an unset variable
    // is recorded as its bare name.
    s += "if [ \"${" + name + "+x}\" = x ]; then rec=\"$rec" + fs_char + name + "=$" + name + "\"; else rec=\"$rec" +
         fs_char + name + "\"; fi\n";
  }

  // Longest prefix first; an empty prefix is the fallback.
  std::vector<std::size_t> order(config.rules.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting by decreasing prefix length lets the longest match win; stable_sort keeps equal
  // lengths in rule order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return config.rules[a].prefix.size() > config.rules[b].prefix.size();
  });
  s += "rule=none\n";
  bool first = true;
  std::optional<std::size_t> fallback;
  for (std::size_t index : order) {
    const Rule& rule = config.rules[index];
    // The empty prefix produces no test and is kept aside to become the else branch.
    if (rule.prefix.empty()) {
      fallback = index;
      continue;
    }
    s += first ? "if" : "elif";
    first = false;
    // The count test comes first, so with fewer arguments no later position is compared: prefix
    // {machine, list} becomes [ $# -ge 2 ] && [ "${1}" = 'machine' ] && [ "${2}" = 'list' ].
    s += " [ $# -ge " + std::to_string(rule.prefix.size()) + " ]";
    for (std::size_t i = 0; i < rule.prefix.size(); ++i) {
      s += " && [ \"${" + std::to_string(i + 1) + "}\" = " + shell_quote(rule.prefix[i]) + " ]";
    }
    s += "; then rule=" + std::to_string(index) + "\n";
  }
  // With no other rules the fallback is a bare assignment; without any fallback, rule stays none
  // when nothing matches.
  if (fallback) s += (first ? "" : "else ") + std::string("rule=") + std::to_string(*fallback) + "\n";
  if (!first) s += "fi\n";

  // Count the turns of the rule before the call is logged, so that a test that waits for
  // the log sees the count already taken.
  std::string turns = shell_quote((root_ / "turns").string() + "/" + program + ".");
  // Turn files are turns/<program>.<rule>, including .none for unmatched calls, and each holds the
  // calls already seen: the first call reads 0 and writes 1.
  s += "turn=0\n";
  s += "if [ -f " + turns + "\"$rule\" ]; then read turn < " + turns + "\"$rule\"; fi\n";
  // A missing or empty turn file counts as turn 0.
  s += "turn=${turn:-0}\n";
  s += "echo $((turn + 1)) > " + turns + "\"$rule\"\n";
  // \036 is octal for the record separator, which calls() uses to recognise complete records.
  s += "printf '%s\\036' \"$rec\" >> " + shell_quote((root_ / "calls.log").string()) + "\n";

  // A program that keeps its containers lists them unless a rule of the test answers.
  std::string success;
  if (config.keeps_containers) {
    s += keeping_code(root_ / "containers" / program);
    const std::string unruled = fallback ? std::to_string(*fallback) : "none";
    // ps is listed from the kept files when no rule matched or only the fallback did; without a
    // fallback the second comparison is none again.
    s += "if [ \"$1\" = ps ] && { [ \"$rule\" = none ] || [ \"$rule\" = " + unruled + " ]; }; then listing; exit 0; fi\n";
    // Successful answers, and the unmatched path, then book the call through keep.
    success = "    keep \"$@\"\n";
  }

  s += "case $rule in\n";
  for (std::size_t index = 0; index < config.rules.size(); ++index) {
    const auto& answers = config.rules[index].answers;
    s += std::to_string(index) + ")\n  case $turn in\n";
    // Turns past the last answer fall into *, so the last answer repeats: with answers {A, B},
    // turn 0 gives A and turns 1, 2 and on give B.
    for (std::size_t turn = 0; turn + 1 < answers.size(); ++turn) {
      s += "  " + std::to_string(turn) + ")\n" + answer_code(answers[turn], success) + "    ;;\n";
    }
    s += "  *)\n" + answer_code(answers.back(), success) + "    ;;\n  esac\n  ;;\n";
  }
  // A call with rule none falls through the outer case, is booked if containers are kept, and
  // exits 0.
  s += "esac\n" + success + "exit 0\n";
  return s;
}

}  // namespace kuvo::test
