/*
 * Finds a working container runtime by asking each of runtime_kinds in order to list its
 * containers, and turns each failure into a problem value. The argument lists for every runtime
 * command come from runtime_args, and parse_container_list reads the listing into each container's
 * state word and recipe fingerprint. look_for_runtime keeps one problem per kind it tried, in the
 * same order as runtime_kinds, and no_runtime_sentence pairs them by that index; reason_line later
 * shrinks such a sentence to one line by reading the indentation that problem_line and said lines
 * use. prepare_runtime may start or create a Podman machine outside Linux, then searches again.
 */
#include "kuvo/runtime.hpp"

#include <filesystem>
#include <system_error>

#include "kuvo/host.hpp"
#include "kuvo/names.hpp"
#include "kuvo/output.hpp"
#include "base/text.hpp"

namespace kuvo {

namespace runtime_args {

namespace {
// Each view is copied into an owned string, so a temporary such as the "network=" + name string in
// containers_on_network can end with the full expression.
std::vector<std::string> words(std::initializer_list<std::string_view> list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (std::string_view word : list) out.emplace_back(word);
  return out;
}
}  // namespace

// parse_container_list expects this output as one container per line: names, a tab, the state, and
// optionally a tab and the labels.
std::vector<std::string> list_containers() { return words({"ps", "-a", "--format", listing_format}); }
std::vector<std::string> version() { return words({"--version"}); }
std::vector<std::string> start(std::string_view container) { return words({"start", container}); }
std::vector<std::string> stop(std::string_view container) { return words({"stop", container}); }
std::vector<std::string> remove_container(std::string_view container) {
  return words({"rm", "-f", "-v", container});
}
std::vector<std::string> network_create(std::string_view network) {
  return words({"network", "create", network});
}
std::vector<std::string> network_create_isolated(std::string_view network) {
  return words({"network", "create", "--opt", "isolate=true", network});
}
std::vector<std::string> network_remove(std::string_view network) {
  return words({"network", "rm", network});
}
std::vector<std::string> network_list() {
  // The ID and the name are separated by a tab, and --no-trunc keeps the IDs whole.
  return words({"network", "ls", "--no-trunc", "--format", "{{.ID}}\t{{.Name}}"});
}
std::vector<std::string> network_connect(std::string_view network, std::string_view container,
                                         const std::optional<std::string>& alias) {
  // The alias flag and its value are only added when an alias is given.
  if (alias) return words({"network", "connect", "--alias", *alias, network, container});
  return words({"network", "connect", network, container});
}
std::vector<std::string> network_disconnect(std::string_view network, std::string_view container) {
  return words({"network", "disconnect", network, container});
}
std::vector<std::string> containers_on_network(std::string_view network) {
  // The filter is one argument, "network=" joined with the network name.
  return words({"ps", "-a", "--filter", "network=" + std::string(network), "--format", "{{.Names}}"});
}
std::vector<std::string> container_networks(std::string_view container) {
  // The template prints one network name per line.
  return words({"container", "inspect", "--format",
                "{{range $name, $network := .NetworkSettings.Networks}}{{println $name}}{{end}}", container});
}
std::vector<std::string> image_exists(std::string_view image) { return words({"image", "exists", image}); }
std::vector<std::string> remove_image(std::string_view image) { return words({"rmi", image}); }
std::vector<std::string> volume_exists(std::string_view volume) {
  return words({"volume", "exists", volume});
}
std::vector<std::string> image_inspect(std::string_view image) { return words({"image", "inspect", image}); }
std::vector<std::string> volume_inspect(std::string_view volume) {
  return words({"volume", "inspect", volume});
}
// Only the exact program name "docker" picks inspect; any other name gets the exists subcommand.
// Callers look only at success or failure.
std::vector<std::string> image_presence(std::string_view program, std::string_view image) {
  return program == "docker" ? image_inspect(image) : image_exists(image);
}
std::vector<std::string> volume_presence(std::string_view program, std::string_view volume) {
  return program == "docker" ? volume_inspect(volume) : volume_exists(volume);
}
std::vector<std::string> docker_pull(std::string_view image) { return words({"pull", image}); }
std::vector<std::string> volume_create(std::string_view volume) {
  return words({"volume", "create", volume});
}
std::vector<std::string> volume_remove(std::string_view volume) {
  return words({"volume", "rm", "-f", volume});
}
std::vector<std::string> volume_export(std::string_view volume, std::string_view file) {
  return words({"volume", "export", volume, "-o", path_argument(file)});
}
std::vector<std::string> volume_import(std::string_view volume, std::string_view file) {
  return words({"volume", "import", volume, path_argument(file)});
}
std::vector<std::string> volume_mount_point(std::string_view volume) {
  return words({"volume", "inspect", "--format", "{{.Mountpoint}}", volume});
}
std::vector<std::string> logs(std::string_view container) {
  // Only the last 200 lines of the log are fetched.
  return words({"logs", "--tail", "200", container});
}
std::vector<std::string> ollama_pull(std::string_view container, std::string_view model) {
  // The pull runs inside the container through exec, so the model is stored there.
  return words({"exec", container, "ollama", "pull", model});
}
std::vector<std::string> machine_list() { return words({"machine", "list", "--format", "{{.Name}}"}); }
std::vector<std::string> machine_init() { return words({"machine", "init"}); }
std::vector<std::string> machine_start() { return words({"machine", "start"}); }
std::vector<std::string> machine_sync() { return words({"machine", "ssh", "sync"}); }
std::vector<std::string> machine_inspect(std::string_view format) {
  return words({"machine", "inspect", "--format", format});
}

}  // namespace runtime_args

namespace {

using ascii::is_blank;
using ascii::trim;

// reason_line recognises a sentence from no_runtime_sentence by this first line, so both must use
// this one constant.
constexpr std::string_view no_runtime_header = "No usable container runtime was found.";

// Only ASCII letters change; every other byte, including UTF-8, stays as it is.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The state column as one lower-case word. Docker and newer Podman print the bare state
// ("running"); older Podman prints a human status there instead ("Up 6 seconds ago",
// "Exited (137) 2 seconds ago", "Created"), which is brought back to the state word so
// that a running container reads as "running".
std::string state_word(std::string_view field) {
  // "Up 6 seconds ago" gives "running", "Up 2 hours (Paused)" gives "paused", and "Exited (137) 2
  // seconds ago" gives "exited". A single word such as "running" comes back whole, and an empty
  // field gives "".
  std::string text = lower(trim(field));
  std::string_view view = text;
  std::size_t end_of_first = 0;
  while (end_of_first < view.size() && !is_blank(view[end_of_first])) ++end_of_first;
  std::string_view first = view.substr(0, end_of_first);
  if (first == "up") return view.ends_with("(paused)") ? "paused" : "running";
  if (end_of_first < view.size()) return std::string(first);
  return text;
}

// The run of hexadecimal digits after the first "vorlet.recipe=" or "vorlet.recipe:".
std::string fingerprint_of(std::string_view labels) {
  // Only the first occurrence of recipe_label is looked at. If it is not followed by '=' or ':',
  // the result is empty even when a later occurrence would match. The hex run ends at the first
  // other byte, such as a comma or a '\r'.
  std::size_t at = labels.find(recipe_label);
  if (at == std::string_view::npos) return {};
  std::size_t pos = at + recipe_label.size();
  if (pos >= labels.size() || (labels[pos] != '=' && labels[pos] != ':')) return {};
  ++pos;
  std::size_t end = pos;
  while (end < labels.size() && is_hex_digit(labels[end])) ++end;
  return std::string(labels.substr(pos, end - pos));
}

std::string problem_line(const RuntimeKind& kind, const RuntimeProblem& problem) {
  // The two leading blanks mark a runtime's own line. A said line from runtime_said_line starts on
  // its own line with four blanks, and reason_line tells the two apart by that difference.
  std::string line = "  " + std::string(kind.display_name) + " ";
  if (std::holds_alternative<NotInstalled>(problem)) {
    line += "is not installed.";
  } else if (const auto* not_running = std::get_if<NotRunning>(&problem)) {
    line += "is installed but not running." + runtime_start_hint(kind.program) + not_running->text;
  } else if (const auto* no_answer = std::get_if<NoAnswer>(&problem)) {
    line += "is installed but did not answer (" + no_answer->text + ")." + runtime_start_hint(kind.program);
  } else if (const auto* not_allowed = std::get_if<NotAllowed>(&problem)) {
    line += "is installed, but this user may not use it. " + std::string(docker_group_mend) + not_allowed->text;
  } else {
    // Refused is the only alternative left; std::get would throw if the variant gained a kind not
    // handled above.
    line += "could not be asked (" + os_error_text(std::get<Refused>(problem).error) + ").";
  }
  return line;
}

// Whether a new Podman machine may be made: only while no app has a settings file, since
// a missing machine would otherwise mean that the apps' data went with it.
bool machine_init_allowed(const std::filesystem::path& data_folder) {
  // A missing or unreadable apps folder allows a new machine. A single .env file in any app folder
  // forbids it, and entries that cannot be tested count as having none.
  std::error_code error;
  std::filesystem::directory_iterator it(data_folder / "apps", error);
  if (error) return true;
  for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code file_error;
    if (std::filesystem::is_regular_file(it->path() / ".env", file_error)) return false;
  }
  return true;
}

}  // namespace

// Lines without a tab, such as warnings, are skipped. A '\r' is stripped only before a newline,
// and the last unterminated line relies on trim and on the hex scan to ignore it. Only the name
// before the first comma is kept, and a later line with the same name replaces an earlier one.
ContainerList parse_container_list(std::string_view output) {
  ContainerList list;
  while (!output.empty()) {
    std::size_t newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view{} : output.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    std::size_t first_tab = line.find('\t');
    if (first_tab == std::string_view::npos) continue;
    std::string_view name_field = line.substr(0, first_tab);
    std::string_view rest = line.substr(first_tab + 1);
    std::size_t second_tab = rest.find('\t');
    std::string_view state_field = rest.substr(0, second_tab);
    std::string_view labels_field =
        second_tab == std::string_view::npos ? std::string_view{} : rest.substr(second_tab + 1);

    std::string name(trim(name_field.substr(0, name_field.find(','))));
    list.insert_or_assign(std::move(name), ContainerEntry{state_word(state_field), fingerprint_of(labels_field)});
  }
  return list;
}

std::expected<ContainerList, RuntimeProblem> list_containers(const ProgramRunner& runner,
                                                             std::string_view program) {
  // The call is bounded both by listing_seconds and by listing_bytes of output, so a runtime that
  // hangs or floods ends as NoAnswer rather than blocking.
  auto run = runner.run_program(std::string(program), runtime_args::list_containers(),
                                runtime_args::listing_seconds, 0,
                                OutputLimit{.most = runtime_args::listing_bytes});
  if (!run) {
    // A missing program means not installed. A nonzero refused error means the system denied the
    // files or process that running it needs. Every other run error becomes NoAnswer with its
    // description.
    if (std::holds_alternative<ProgramMissing>(run.error())) return std::unexpected(NotInstalled{});
    const auto* failed = std::get_if<Failed>(&run.error());
    if (failed && failed->refused != 0) return std::unexpected(Refused{failed->refused});
    return std::unexpected(NoAnswer{describe_run_error(run.error())});
  }
  // Stopped by the run, not ended by a failure of its own: no said line would explain it.
  if (run->output_cut) return std::unexpected(NoAnswer{describe_output_cut(runtime_args::listing_bytes)});
  // A nonzero exit or a death by signal means the runtime answered but cannot serve; what it wrote
  // to its error stream becomes the said line kept in the problem.
  if (!run->exited_normally || run->code != 0) {
    std::string said = runtime_said_line(program, run->error_output);
    // Docker's socket belongs to a group; a user outside it is refused every call. That
    // is no stopped service, and starting one would not help.
    if (program == "docker" &&
        run->error_output.find("permission denied while trying to connect") != std::string::npos) {
      return std::unexpected(NotAllowed{std::move(said)});
    }
    return std::unexpected(NotRunning{std::move(said)});
  }
  return parse_container_list(run->output);
}

std::string runtime_start_hint(std::string_view program) {
  if (program == "podman") return " Start it with: podman machine start (the first time: podman machine init)";
  return " Start the Docker service.";
}

std::string refused_sentence(int error) {
  return "The container runtime could not be asked: the system refuses this program the open files or the process "
         "that asking it takes (" +
         os_error_text(error) + "). Raise the limit of open files (ulimit -n) or close other programs, then try again.";
}

// The first Refused in order wins, and 0 means none was found; list_containers only builds Refused
// with a nonzero error.
int refused_error(std::span<const RuntimeProblem> problems) {
  for (const RuntimeProblem& problem : problems) {
    if (const auto* refused = std::get_if<Refused>(&problem)) return refused->error;
  }
  return 0;
}

std::string no_runtime_sentence(std::span<const RuntimeProblem> problems) {
  // A refusal is the system's limit and not any runtime's fault, so it replaces the list of
  // runtime lines.
  if (const int refused = refused_error(problems); refused != 0) return refused_sentence(refused);
  std::string sentence(no_runtime_header);
  bool installed = false;
  bool only_not_allowed = true;  // every installed runtime refuses this user
  // Problems and runtime kinds are paired by index, and entries beyond the shorter of the two are
  // dropped. For Docker NotAllowed and Podman NotInstalled, installed becomes true and
  // only_not_allowed stays true, which gives the login advice.
  for (std::size_t i = 0; i < problems.size() && i < runtime_kinds.size(); ++i) {
    sentence += "\n" + problem_line(runtime_kinds[i], problems[i]);
    if (std::holds_alternative<NotInstalled>(problems[i])) continue;
    installed = true;
    only_not_allowed = only_not_allowed && std::holds_alternative<NotAllowed>(problems[i]);
  }
  if (!installed) return sentence + "\nSet it up with: kuvo setup";
  return sentence + (only_not_allowed ? "\nTry again after the new login." : "\nStart it and try again.");
}

// A sentence that does not begin with the header, such as refused_sentence, is returned unchanged.
// Otherwise the first two-blank line that is not about a missing runtime is returned trimmed. Said
// lines, which have four blanks, are skipped.
std::string reason_line(std::string_view sentence) {
  const std::string header = std::string(no_runtime_header) + "\n";
  if (!sentence.starts_with(header)) return std::string(sentence);
  std::string_view rest = sentence.substr(header.size());
  std::string_view line;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A runtime's own line is indented by two blanks; what it said, by four.
    const bool runtime_line = line.starts_with("  ") && !line.starts_with("   ");
    if (runtime_line && !line.ends_with(" is not installed.")) return std::string(trim(line));
  }
  // Neither is installed: the last line says how to set one up.
  return std::string(no_runtime_header) + " " + std::string(trim(line));
}

// The first kind whose listing succeeds is returned with that listing, and later kinds are not
// asked. On failure there is exactly one problem per kind, in the order of runtime_kinds.
std::expected<RuntimeChoice, std::vector<RuntimeProblem>> look_for_runtime(const ProgramRunner& runner) {
  std::vector<RuntimeProblem> problems;
  for (const RuntimeKind& kind : runtime_kinds) {
    auto listed = list_containers(runner, kind.program);
    if (listed) return RuntimeChoice{kind, std::move(*listed)};
    problems.push_back(std::move(listed.error()));
  }
  return std::unexpected(std::move(problems));
}

std::expected<RuntimeChoice, std::string> find_runtime(const ProgramRunner& runner) {
  auto found = look_for_runtime(runner);
  if (!found) return std::unexpected(no_runtime_sentence(found.error()));
  return std::move(*found);
}

// Every system word other than "linux" counts as needing the machine.
bool needs_podman_machine(std::string_view os_word) { return os_word != "linux"; }

std::expected<RuntimeChoice, std::string> prepare_runtime(const Host& host) {
  auto found = find_runtime(host.runner);
  // A runtime that was found, or any failure on Linux, is returned as it is. The machine step only
  // runs after a failed search elsewhere.
  if (found || !needs_podman_machine(host.os_word)) return found;

  // Read before anything is announced or started, so the choice does not depend on what the
  // machine step itself does.
  bool allow_init = machine_init_allowed(host.data_folder);
  // Flushed, so that the line stands before the output of the Podman step that follows;
  // a failed write is no reason to stop bringing the runtime up.
  AnnounceFn announce = [&host](std::string_view text) { write_line(host.output, text); };
  auto machine = ensure_podman_machine(host.runner, announce, allow_init);
  if (!machine) return std::unexpected(std::move(machine.error()));
  // Only a machine that was started is worth a second search, which again begins with the first
  // kind. Otherwise the first failure sentence stands.
  if (machine->started) return find_runtime(host.runner);
  return found;
}

std::expected<RuntimeChoice, std::string> require_podman(const ProgramRunner& runner) {
  auto found = find_runtime(runner);
  if (!found) return found;
  // Only a Podman found by the normal search passes. A Docker found first is refused even when
  // Podman is also installed.
  if (found->kind.program != "podman") {
    return std::unexpected("Backups need Podman. " + std::string(found->kind.display_name) +
                           " has no command to copy an app's data volumes.");
  }
  return found;
}

// Presence is judged by the command's success alone, so a timeout, a missing program or any other
// run error also counts as absent.
bool image_is_present(const ProgramRunner& runner, std::string_view program, std::string_view image) {
  return run_runtime_command(runner, std::string(program), runtime_args::image_presence(program, image)).has_value();
}

bool volume_is_present(const ProgramRunner& runner, std::string_view program, std::string_view volume) {
  return run_runtime_command(runner, std::string(program), runtime_args::volume_presence(program, volume))
      .has_value();
}

// Any answer except NotInstalled counts as installed, including not running, no answer, not
// allowed, and refused.
bool podman_is_installed(const ProgramRunner& runner) {
  auto listed = list_containers(runner, "podman");
  return listed || !std::holds_alternative<NotInstalled>(listed.error());
}

}  // namespace kuvo
