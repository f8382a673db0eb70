#include "kuvo/start.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <system_error>
#include <variant>

#include "kuvo/apps.hpp"
#include "kuvo/files.hpp"
#include "kuvo/hash.hpp"
#include "kuvo/host.hpp"
#include "kuvo/http.hpp"
#include "kuvo/networks.hpp"
#include "kuvo/output.hpp"
#include "kuvo/pull.hpp"
#include "kuvo/pull_rest.hpp"
#include "kuvo/utf8.hpp"
#include "apps/app_lock.hpp"
#include "base/private_entries.hpp"
#include "base/text.hpp"
#include "runtime/start_with_token.hpp"

namespace kuvo {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t free_disk_query_seconds = 20;
constexpr std::uint64_t spare_megabytes = 2048;  // room beyond the app itself
constexpr int answer_tries = 120;
constexpr int container_check_every = 5;
constexpr auto answer_pause = std::chrono::seconds(2);
// The wait ends this long after its first probe, however long the probes take.
constexpr auto answer_wait = answer_pause * answer_tries;

using ascii::trim;

// Calls fn for each line of text: a line ends at a line feed, a carriage return right
// before it belongs to the line break, and a last line without a line feed still counts.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
}

// The text with every line ending in a plain line feed.
std::string rebuild_lines(std::string_view text) {
  std::string rebuilt;
  rebuilt.reserve(text.size() + 1);
  for_each_line(text, [&rebuilt](std::string_view line) {
    rebuilt += line;
    rebuilt += '\n';
  });
  return rebuilt;
}

std::optional<std::uint64_t> read_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

struct SettledSettings {
  std::string text;
  std::uint16_t port = 0;
};

std::unexpected<std::string> settings_not_written(const Recipe& recipe, const std::string& why) {
  return std::unexpected("The settings of " + recipe.name + " could not be written: " + why);
}

// The settings text with every secret and the port in it, written when it changed. A
// value already in the file is never replaced. The caller holds the app's lock.
std::expected<SettledSettings, std::string> settle_settings(const Host& host, const Recipe& recipe) {
  const auto failed = [&recipe](const std::string& why) { return settings_not_written(recipe, why); };
  const fs::path path = build_settings_path(host.data_folder, recipe.id);
  // A start that ended between writing new settings and renaming them left them, secrets
  // and all, in a temporary file; under the lock no other start is writing one.
  remove_stale_temporary_files(path);
  // A file that another user put there would give the app their settings.
  if (auto kept = keep_private(path); !kept) return std::unexpected(kept.error());

  auto read = read_settings_file(host.data_folder, recipe.id);
  if (!read && read.error() != ENOENT) {
    const auto not_read = [&](std::string_view why) {
      return std::unexpected("The settings of " + recipe.name + " were not read: " + visible_text(path.native()) +
                             std::string(why) +
                             " Put the app's settings file there (a backup holds one as settings.env) "
                             "and try again.");
    };
    int error = read.error();
    // A folder in its place is told with the system's own words, as always.
    std::error_code ignored;
    if (error == EINVAL && fs::is_directory(path, ignored)) error = EISDIR;
    if (error == EINVAL) return not_read(" is not a regular file.");
    if (error == EFBIG) return not_read(" is larger than 1 MB, far more than a settings file holds.");
    return failed(os_error_text(error));
  }
  const bool was_read = read.has_value();
  std::string text = rebuild_lines(was_read ? *read : recipe.settings_text);

  for (const RecipeSecret& secret : collect_secrets(recipe)) {
    if (was_read) {
      const auto present = find_setting(text, secret.name);
      if (present && !present->empty()) continue;
    }
    auto made = make_secret(host, secret.length);
    if (!made) return failed(made.error());
    text = set_setting(text, secret.name, *made);
  }

  std::optional<std::uint16_t> port;
  if (was_read) port = read_port_setting(text);
  if (!port) {
    port = recipe.port;
    text = set_setting(text, port_variable, std::to_string(recipe.port));
  }

  if (!was_read || text != *read) {
    if (auto written = write_settings_file(path, text); !written) return failed(written.error());
  }
  return SettledSettings{std::move(text), *port};
}

std::string overtaken_sentence(const Recipe& recipe) {
  return recipe.name + " was stopped or removed while it was starting, so the start ends here. "
                       "To start it again: kuvo start " + recipe.id;
}

// The app's lock for a start, with the app's folder made for its settings; a folder
// that another user could change is refused first.
std::expected<AppLock, std::string> lock_for_start(const Host& host, const Recipe& recipe) {
  if (auto checked = check_app_folder(host.data_folder, recipe.id); !checked) {
    return std::unexpected(checked.error());
  }
  auto lock = AppLock::take(host.data_folder, recipe.id, true);
  if (!lock) return settings_not_written(recipe, os_error_text(lock.error()));
  return std::move(*lock);
}

// The containers as the runtime lists them now, or the sentence that ends the start.
std::expected<ContainerList, std::string> list_now(const Host& host, const RuntimeKind& runtime,
                                                   const Recipe& recipe) {
  auto listed = list_containers(host.runner, runtime.program);
  if (listed) return std::move(*listed);
  // The runtime's own words, when it said any, come last, as in every failed command.
  std::string why;
  std::string said;
  if (const auto* refused = std::get_if<Refused>(&listed.error())) {
    return std::unexpected(refused_sentence(refused->error));
  } else if (std::holds_alternative<NotInstalled>(listed.error())) {
    why = " (the program was not found)";
  } else if (const auto* not_running = std::get_if<NotRunning>(&listed.error())) {
    said = not_running->text;
  } else if (const auto* not_allowed = std::get_if<NotAllowed>(&listed.error())) {
    said = not_allowed->text;
  } else {
    why = " (" + std::get<NoAnswer>(listed.error()).text + ")";
  }
  return std::unexpected(recipe.name + " could not be started, since " + std::string(runtime.display_name) +
                         " did not list its containers" + why + ". Try again: kuvo start " + recipe.id + said);
}

struct BegunStart {
  AppToken token;
  SettledSettings settings;
  // Read after the token was made: a stop or a removal since then took the token away.
  ContainerList containers;
};

// A start's token as it reaches the start sequence: none yet (the start makes it), or
// made by the caller under the app's lock, perhaps before the runtime's listing was read.
struct Handed {
  std::optional<AppToken> token;
  ListedAfterToken listed = ListedAfterToken::no;
};

// Step one of a start, under the app's lock: the token that tells the start's later
// steps whether a stop or a removal came meanwhile (made here, or handed over by the
// caller who made it under the lock), the settings, and the containers as they are now.
// Two starts of the app at once (the tray resuming it while the user starts it) would
// each make secrets, and a container could get other ones than the file keeps; under the
// lock the second start reads what the first one wrote. A listing that the caller read
// after its token is as fresh as one read here: a stop or a removal since then took the
// token away.
std::expected<BegunStart, std::string> begin_start(const Host& host, const RuntimeChoice& runtime,
                                                   const Recipe& recipe, Handed handed) {
  const auto lock = lock_for_start(host, recipe);
  if (!lock) return std::unexpected(lock.error());
  if (handed.token && !handed.token->still_there()) return std::unexpected(overtaken_sentence(recipe));
  if (!handed.token) {
    auto made = make_start_token(*lock, recipe);
    if (!made) return std::unexpected(made.error());
    handed.token.emplace(std::move(*made));
    handed.listed = ListedAfterToken::no;
  }
  auto settings = settle_settings(host, recipe);
  if (!settings) return std::unexpected(settings.error());
  if (handed.listed == ListedAfterToken::yes) {
    return BegunStart{std::move(*handed.token), std::move(*settings), runtime.containers};
  }
  auto listed = list_now(host, runtime.kind, recipe);
  if (!listed) return std::unexpected(listed.error());
  return BegunStart{std::move(*handed.token), std::move(*settings), std::move(*listed)};
}

// The app's lock for a change of its containers or its marker, or, when a stop or a
// removal of the app came since the start began, the sentence that says so: the start
// then changes nothing more.
std::expected<AppLock, std::string> hold_app(const Host& host, const Recipe& recipe, const AppToken& token) {
  auto lock = lock_app(host.data_folder, recipe.id, false);
  if (!lock) return std::unexpected(lock.error());
  if (!token.still_there()) return std::unexpected(overtaken_sentence(recipe));
  return std::move(*lock);
}

std::string helper_label(const Recipe& recipe, std::string_view service) {
  return recipe.name + "'s helper \"" + std::string(service) + "\"";
}

void say(const Host& host, std::string_view text) { write_line(host.output, text); }

std::optional<std::uint64_t> free_megabytes(const Host& host) {
  if (host.os_word != "windows") {
    // Asked of the file system itself, not read from df's line: that line begins with the
    // file system's name, and a name with a blank in it (a network home folder such as
    // "//server/home folder") shifts every column after it.
    std::error_code error;
    const fs::space_info space = fs::space(host.data_folder, error);
    if (error || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<std::uint64_t>(space.available) / (std::uint64_t{1} << 20);
  }
  const std::string folder = host.data_folder.string();
  if (!is_valid_utf8(folder)) return std::nullopt;
  const bool drive = folder.size() >= 2 &&
                     ((folder[0] >= 'a' && folder[0] <= 'z') || (folder[0] >= 'A' && folder[0] <= 'Z')) &&
                     folder[1] == ':';
  if (!drive) return std::nullopt;
  const auto ran = host.runner.run_program(
      "powershell",
      {"-NoProfile", "-NonInteractive", "-Command", "(Get-PSDrive -Name " + folder.substr(0, 1) + ").Free"},
      free_disk_query_seconds);
  if (!ran || !ran->exited_normally || ran->code != 0) return std::nullopt;
  const auto bytes = read_decimal(trim(ran->output));
  if (!bytes) return std::nullopt;
  return *bytes / (std::uint64_t{1} << 20);
}

// The plans in start order: helpers before the app, the app, helpers after the app.
std::expected<std::vector<RunPlan>, std::string> build_plans(const Recipe& recipe, std::uint16_t port,
                                                             std::string_view settings) {
  std::vector<RunPlan> plans;
  for (const RecipeService& helper : recipe.helpers) {
    if (helper.after_app) continue;
    auto plan = build_service_run_args(recipe, port, settings, helper);
    if (!plan) return std::unexpected(plan.error());
    plans.push_back(std::move(*plan));
  }
  auto app_plan = build_app_run_args(recipe, port, settings);
  if (!app_plan) return std::unexpected(app_plan.error());
  plans.push_back(std::move(*app_plan));
  for (const RecipeService& helper : recipe.helpers) {
    if (!helper.after_app) continue;
    auto plan = build_service_run_args(recipe, port, settings, helper);
    if (!plan) return std::unexpected(plan.error());
    plans.push_back(std::move(*plan));
  }
  return plans;
}

// What one container needs, by its entry in a listing.
enum class Need { nothing, start, replace, install };

Need need_of(const ContainerList& containers, const RunPlan& plan) {
  const auto found = containers.find(plan.container_name);
  if (found == containers.end()) return Need::install;
  if (found->second.fingerprint != plan.fingerprint) return Need::replace;
  return found->second.state == "running" ? Need::nothing : Need::start;
}

// One container of a start: its plan, the label its lines name it by, and whether its
// image is fetched before its run (only the app's own container without command words,
// whose image is the last argument).
struct Bringing {
  RunPlan& plan;
  std::string label;
  bool is_app = false;
  bool fetches_image = false;
};

// Under the app's lock, on the container list read now: starts the container when it is
// there and stopped, removes it when another recipe or other settings made it. Whether it
// is left to be run. The step before a fetch says what is done; the one after it tells
// only what changed meanwhile (another start installed the container).
std::expected<bool, std::string> settle_listed(const Host& host, const RuntimeKind& runtime, const Recipe& recipe,
                                               const Bringing& c, bool before_fetch) {
  const auto listed = list_now(host, runtime, recipe);
  if (!listed) return std::unexpected(listed.error());
  Need need = need_of(*listed, c.plan);
  const std::string program(runtime.program);
  const std::string display(runtime.display_name);
  if (need == Need::nothing) return false;
  // Docker makes a container that joins several networks in steps (create, connect,
  // start): one that was never started may lack a network, so it is made anew.
  if (need == Need::start && program == "docker" && listed->at(c.plan.container_name).state == "created") {
    auto removed = run_runtime_command(host.runner, program, runtime_args::remove_container(c.plan.container_name));
    if (!removed) return std::unexpected(removed.error());
    need = Need::install;
  }
  if (need == Need::start) {
    say(host, "Starting " + c.label + " with " + display + " ...");
    auto started = run_runtime_command(host.runner, program, runtime_args::start(c.plan.container_name));
    if (!started) return std::unexpected(started.error());
    return false;
  }
  if (need == Need::replace) {
    say(host, "Updating " + c.label + " to the current recipe and settings. Its data is kept.");
    auto removed = run_runtime_command(host.runner, program, runtime_args::remove_container(c.plan.container_name));
    if (!removed) return std::unexpected(removed.error());
  } else if (before_fetch) {
    std::string size;
    if (c.is_app && recipe.disk_mb > 0) size = "; it takes about " + gigabytes_text(recipe.disk_mb) + " on disk";
    say(host, "Installing " + c.label + " with " + display + size + " ...");
  }
  return true;
}

// Makes the container on these networks and starts it: Podman's run, and Docker's for a
// container on one network. Docker's run takes one network and no alias per network, so
// a container on more is created on the first, joined to the others and then started.
std::expected<void, std::string> make_container(const Host& host, const RuntimeKind& runtime, const Bringing& c,
                                                std::span<const NetworkJoin> networks) {
  if (runtime.program != "docker" || networks.size() <= 1) {
    return run_app_container(host.runner, runtime, run_words(c.plan, networks), c.plan.secret_environment, c.label);
  }
  const DockerSteps steps = docker_steps(c.plan, networks);
  if (auto created = run_app_container(host.runner, runtime, steps.create, c.plan.secret_environment, c.label);
      !created) {
    return created;
  }
  const std::string program(runtime.program);
  for (const std::vector<std::string>& connect : steps.connects) {
    if (auto joined = run_runtime_command(host.runner, program, connect); !joined) return joined;
  }
  return run_runtime_command(host.runner, program, runtime_args::start(c.plan.container_name));
}

// The image of the service the plan runs.
const std::string& service_image(const Recipe& recipe, const RunPlan& plan) {
  if (plan.helper_service) {
    for (const RecipeService& helper : recipe.helpers) {
      if (helper.service_name == *plan.helper_service) return helper.image;
    }
  }
  return recipe.app.image;
}

// Fetches the container's image when it is missing, without the app's lock: Podman's over
// its REST socket (the app's own image; its run fetches a helper's), Docker's with its
// pull. A candidate that arrived in place of the image takes the image's place in the run.
void fetch_image(const Host& host, const RuntimeKind& runtime, const Recipe& recipe, const Bringing& c) {
  if (!c.fetches_image) {
    (void)pull_image_with_docker(host, runtime.program, {service_image(recipe, c.plan)});
    return;
  }
  std::vector<std::string> candidates = {recipe.app.image};
  if (recipe.fallback_image) candidates.push_back(*recipe.fallback_image);
  pull_image_via_api(host, runtime.program, candidates, c.plan.arguments);  // Podman only
  if (const auto arrived = pull_image_with_docker(host, runtime.program, candidates)) {
    c.plan.arguments.back() = *arrived;
  }
}

// Runs the container, under the app's lock. When the run fails and the image may not
// have arrived (then no container was made), once more with the fallback image. Not on
// Docker: its fetch before the lock has tried the fallback already (fetch_image), and a
// run of it here would fetch it under the lock.
std::expected<void, std::string> run_container(const Host& host, const RuntimeKind& runtime, const Recipe& recipe,
                                               const Bringing& c, std::span<const NetworkJoin> networks) {
  auto ran = make_container(host, runtime, c, networks);
  if (ran || !c.fetches_image || !recipe.fallback_image || runtime.program == "docker") return ran;
  const auto listed = list_containers(host.runner, runtime.program);
  if (!listed || listed->contains(c.plan.container_name)) return ran;
  say(host, "The image did not arrive from " + image_registry(recipe.app.image) + ". Trying " +
                *recipe.fallback_image + " ...");
  c.plan.arguments.back() = *recipe.fallback_image;
  return make_container(host, runtime, c, networks);
}

// Runs the container under the app's lock. The app's own container also joins the pair
// network of each app that uses it and is there already, under its id (an app that comes
// later joins it to theirs, see join_used_apps); once it runs, the networks that earlier
// versions made for the app, shared with other apps and not isolated, are taken away.
// `listed` holds the networks as they were under the lock; when the lock was let go since
// (`fresh` is false), an app that uses this one may have made its pair network meanwhile.
std::expected<void, std::string> run_and_join(const Host& host, const RuntimeKind& runtime, const Recipe& recipe,
                                              const Bringing& c, NetworkList listed, bool fresh) {
  if (!c.is_app) return run_container(host, runtime, recipe, c, c.plan.networks);
  std::vector<NetworkJoin> networks = c.plan.networks;
  std::vector<std::string> users = user_networks(host.recipes, recipe);
  if (!users.empty() && !fresh) {
    auto relisted = list_networks(host.runner, runtime.program);
    if (!relisted) return std::unexpected(relisted.error());
    listed = std::move(*relisted);
  }
  for (std::string& name : users) {
    if (!ids_named(listed, name).empty()) networks.push_back(NetworkJoin{std::move(name), recipe.id});
  }
  if (auto ran = run_container(host, runtime, recipe, c, networks); !ran) return ran;
  take_networks_away(host.runner, runtime.program, listed, former_network_names(recipe));
  return {};
}

// Joins each app that this one uses, when it opens its network and its container is
// there, to the pair network of the two, under its id and under that app's lock. The
// used app's own start puts a container it makes on every pair network there is then,
// under the same lock: so whichever of the two comes first, the other joins them.
std::expected<void, std::string> join_used_apps(const Host& host, const RuntimeKind& runtime, const Recipe& recipe) {
  for (const std::string& used_id : recipe.uses) {
    const auto used = find_app(host.recipes, used_id);
    if (!used || !opens_network(**used)) continue;
    const Recipe& other = **used;
    const auto lock = lock_app(host.data_folder, other.id, false);
    if (!lock) return std::unexpected(lock.error());
    const auto listed = list_now(host, runtime, recipe);
    if (!listed) return std::unexpected(listed.error());
    if (!listed->contains(other.app.container_name)) continue;
    const NetworkJoin pair{pair_network_name(recipe.id, other.id), other.id};
    if (auto joined = join_network(host.runner, runtime.program, other.app.container_name, pair); !joined) {
      return joined;
    }
  }
  return {};
}

std::vector<std::string> network_names(const RunPlan& plan) {
  std::vector<std::string> names;
  for (const NetworkJoin& network : plan.networks) names.push_back(network.name);
  return names;
}

// Brings one container to running. Each change is made under the app's lock, on the
// container list and the networks as they are then, while the start is still wanted: a
// second start at the same moment finds what the first one made. The image is fetched,
// and the apps that the app uses are joined to it, without the app's lock.
std::expected<void, std::string> bring_up(const Host& host, const RuntimeKind& runtime, const Recipe& recipe,
                                          RunPlan& plan, const BegunStart& begun) {
  if (need_of(begun.containers, plan) == Need::nothing) return {};
  const bool is_app = !plan.helper_service.has_value();
  const Bringing c{plan, is_app ? recipe.name : helper_label(recipe, *plan.helper_service), is_app,
                   is_app && recipe.app.command.empty()};
  const bool joins_used = is_app && !recipe.uses.empty();
  // Docker's run would fetch a missing image under the lock: Docker fetches each first.
  const bool fetch_first = c.fetches_image || runtime.program == "docker";
  NetworkList listed;
  {
    const auto held = hold_app(host, recipe, begun.token);
    if (!held) return std::unexpected(held.error());
    const auto to_run = settle_listed(host, runtime, recipe, c, true);
    if (!to_run) return std::unexpected(to_run.error());
    if (!*to_run) return {};
    auto made = ensure_networks(host.runner, runtime, network_names(plan), recipe.id);
    if (!made) return std::unexpected(made.error());
    listed = std::move(*made);
    if (!fetch_first && !joins_used) return run_and_join(host, runtime, recipe, c, std::move(listed), true);
  }
  if (joins_used) {
    if (auto joined = join_used_apps(host, runtime, recipe); !joined) return joined;
  }
  fetch_image(host, runtime, recipe, c);

  const auto held = hold_app(host, recipe, begun.token);
  if (!held) return std::unexpected(held.error());
  const auto to_run = settle_listed(host, runtime, recipe, c, false);
  if (!to_run) return std::unexpected(to_run.error());
  if (!*to_run) return {};
  return run_and_join(host, runtime, recipe, c, std::move(listed), false);
}

// The first of the app's containers that is missing or not running in the listing.
std::optional<std::string> first_stopped(const Recipe& recipe, const ContainerList& listed) {
  for (std::string& name : app_container_names(recipe)) {
    const auto found = listed.find(name);
    if (found == listed.end() || found->second.state != "running") return std::move(name);
  }
  return std::nullopt;
}

// What the start says when one of the app's containers does not run.
std::string stopped_sentence(const Recipe& recipe, const std::string& stopped) {
  for (const RecipeService& helper : recipe.helpers) {
    if (helper.container_name == stopped) {
      return helper_label(recipe, helper.service_name) + " does not stay running. See: kuvo logs " + recipe.id +
             " " + helper.service_name;
    }
  }
  if (!recipe.helpers.empty()) return recipe.name + " does not stay running. See: kuvo logs " + recipe.id;
  return recipe.name + " stopped right after it was started. See: kuvo logs " + recipe.id;
}

// The last step, under the app's lock: the start's token becomes the running marker,
// only while it is still there and every container of the app runs now. A start that
// changed nothing found every container running on a listing read after its token, and
// no stop or removal came since (the token is there): that listing still holds.
std::expected<void, std::string> leave_marker(const Host& host, const RuntimeKind& runtime, const Recipe& recipe,
                                              AppToken& token, bool changed) {
  const auto held = hold_app(host, recipe, token);
  if (!held) return std::unexpected(held.error());
  if (changed) {
    const auto listed = list_now(host, runtime, recipe);
    if (!listed) return std::unexpected(listed.error());
    if (const auto stopped = first_stopped(recipe, *listed)) {
      return std::unexpected(stopped_sentence(recipe, *stopped));
    }
  }
  token.settle();
  return {};
}

// A start of the app alone, from its token (made by the start itself when none is handed
// over) to its marker.
std::expected<std::uint16_t, std::string> start_from_token(const Host& host, const RuntimeChoice& runtime,
                                                           const Recipe& recipe, Handed handed) {
  auto begun = begin_start(host, runtime, recipe, std::move(handed));
  if (!begun) return std::unexpected(begun.error());
  const SettledSettings& settings = begun->settings;

  const std::string program(runtime.kind.program);
  if (!begun->containers.contains(recipe.app.container_name) && recipe.disk_mb > 0 &&
      !image_is_present(host.runner, program, recipe.app.image)) {
    if (auto room = check_free_disk(host, recipe); !room) return std::unexpected(room.error());
  }

  auto plans = build_plans(recipe, settings.port, settings.text);
  if (!plans) return std::unexpected(plans.error());
  bool changed = false;
  for (RunPlan& plan : *plans) {
    changed = changed || need_of(begun->containers, plan) != Need::nothing;
    if (auto up = bring_up(host, runtime.kind, recipe, plan, *begun); !up) return std::unexpected(up.error());
  }
  const AppToken& token = begun->token;
  auto answered = wait_until_answers(host, runtime.kind, recipe, settings.port, [&token] { return token.still_there(); });
  if (!answered) {
    // A container that stopped or went because the user stopped or removed the app is
    // told as that.
    if (auto held = hold_app(host, recipe, token); !held) return std::unexpected(held.error());
    return answered;
  }
  if (auto marked = leave_marker(host, runtime.kind, recipe, begun->token, changed); !marked) {
    return std::unexpected(marked.error());
  }
  say(host, recipe.name + " is ready: " + app_address(*answered, recipe.open_path));
  return answered;
}

// Starts the apps the recipe uses that are not ready, when its starts-used flag is set.
std::expected<void, std::string> start_used_apps(const Host& host, const RuntimeChoice& runtime,
                                                 const Recipe& recipe) {
  for (const std::string& used_id : recipe.uses) {
    auto used = find_app(host.recipes, used_id);
    if (!used) {
      say(host, recipe.name + " uses the app \"" + used_id + "\", which is not on this Kuvo. It starts without it.");
      continue;
    }
    const Recipe& other = **used;
    if (!recipe.starts_used) continue;
    if (read_app_state(host, other, runtime.containers).kind == AppState::Kind::Ready) continue;
    say(host, recipe.name + " uses " + other.name + ". Starting " + other.name + " first ...");
    if (auto started = start_app(host, runtime, other); !started) {
      return std::unexpected(recipe.name + " uses " + other.name + ", which could not be started. " +
                             started.error());
    }
  }
  return {};
}

}  // namespace

std::string set_setting(std::string_view settings, std::string_view name, std::string_view value) {
  std::string result;
  result.reserve(settings.size() + name.size() + value.size() + 2);
  bool replaced = false;
  for_each_line(settings, [&](std::string_view line) {
    if (!replaced && line.starts_with(name) && line.substr(name.size()).starts_with('=')) {
      result.append(name).append("=").append(value);
      replaced = true;
    } else {
      result.append(line);
    }
    result += '\n';
  });
  if (!replaced) result.append(name).append("=").append(value).append("\n");
  return result;
}

std::expected<std::string, std::string> make_secret(const Host& host, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  if (auto filled = host.fill_random(bytes); !filled) return std::unexpected(filled.error());
  return lower_hex(bytes);
}

std::expected<void, std::string> write_settings_file(const fs::path& path, std::string_view text) {
  if (auto made = make_private_folders(path.parent_path()); !made) return std::unexpected(os_error_text(made.error()));
  // A new file renamed over the old one: a crash or a full disk half-way leaves the old
  // settings (and their secrets) as they were, and the file is 0600 also when it existed.
  return write_file_atomically(path, text, S_IRUSR | S_IWUSR);
}

std::expected<void, std::string> run_app_container(const ProgramRunner& runner,
                                                   const RuntimeKind& runtime,
                                                   const std::vector<std::string>& arguments,
                                                   const std::vector<EnvPair>& secret_environment,
                                                   std::string_view label) {
  const std::string program(runtime.program);
  std::expected<ExitStatus, RunError> ran;
  std::string said;
  if (runtime.program == "docker") {
    // Docker's client leaves nothing behind that holds its error output, which is kept
    // then: the sentence quotes the cause, also in the tray, where nothing is shown.
    const auto kept = runner.run_program_keeping_errors(program, arguments, secret_environment);
    if (kept) said = runtime_said_line(program, kept->error_output);
    ran = kept ? std::expected<ExitStatus, RunError>(ExitStatus{kept->exited_normally, kept->code})
               : std::unexpected(kept.error());
  } else {
    ran = runner.run_program_attached(program, arguments, secret_environment, AttachMode::ErrorsOnly);
  }
  std::string why;
  if (!ran) {
    why = " (" + describe_run_error(ran.error()) + ").";
  } else if (!ran->exited_normally) {
    why = " (stopped by a signal).";
  } else if (ran->code != 0) {
    why = " (exit code " + std::to_string(ran->code) + ")" + (said.empty() ? "; see the output above." : "." + said);
  } else {
    return {};
  }
  // "run", or Docker's "create" of a container that joins several networks.
  const std::string step = arguments.empty() ? std::string("run") : arguments.front();
  return std::unexpected(std::string(label) + " could not be started: \"" + program + " " + step + "\" failed" + why);
}

std::expected<void, std::string> check_free_disk(const Host& host, const Recipe& recipe) {
  const auto free = free_megabytes(host);
  if (!free) return {};
  const std::uint64_t needed = std::uint64_t{recipe.disk_mb} + spare_megabytes;
  if (needed <= *free) return {};
  return std::unexpected(recipe.name + " takes about " + gigabytes_text(recipe.disk_mb) +
                         " on disk once downloaded, and only " + gigabytes_text(*free) +
                         " are free on this disk. Free at least " + gigabytes_text(needed - *free) +
                         " more and try again.");
}

std::expected<std::uint16_t, std::string> wait_until_answers(const Host& host,
                                                             const RuntimeKind& runtime,
                                                             const Recipe& recipe,
                                                             std::uint16_t port,
                                                             const std::function<bool()>& still_wanted) {
  say(host, "Waiting for " + recipe.name + " to answer on port " + std::to_string(port) + " ...");
  const std::string program(runtime.program);
  const bool has_helpers = !recipe.helpers.empty();
  std::optional<std::string> stopped_before;  // found not running at the previous check
  const auto deadline = host.now() + answer_wait;
  const auto time_left = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - host.now()); };
  for (int attempt = 1; attempt <= answer_tries && time_left().count() > 0; ++attempt) {
    // Each probe within what is left, so that the wait ends when it says.
    const auto status =
        host.probe(port, recipe.ready_path, std::min<std::chrono::nanoseconds>(probe_limit, time_left()));
    if (status && *status >= 200 && *status <= 299) return port;
    // A stop or a removal of the app took the start's token away: no need to wait on.
    if (still_wanted && !still_wanted()) return std::unexpected(overtaken_sentence(recipe));
    if (attempt % container_check_every == 0) {
      if (const auto listed = list_containers(host.runner, program)) {
        const std::optional<std::string> stopped = first_stopped(recipe, *listed);
        if (stopped && (!has_helpers || stopped == stopped_before)) {
          return std::unexpected(stopped_sentence(recipe, *stopped));
        }
        stopped_before = stopped;
      }
    }
    if (const auto left = time_left(); left.count() > 0) {
      host.sleep(std::min<std::chrono::nanoseconds>(answer_pause, left));
    }
  }
  return std::unexpected(recipe.name + " was started but did not answer on " + app_address(port, recipe.ready_path) +
                         " within " + std::to_string(answer_wait.count()) + " seconds. See: kuvo logs " + recipe.id);
}

std::expected<AppToken, std::string> make_token_of_start(const Host& host, const Recipe& recipe) {
  const auto lock = lock_for_start(host, recipe);
  if (!lock) return std::unexpected(lock.error());
  return make_start_token(*lock, recipe);
}

std::expected<ReadyApp, std::string> ready_app(Host& host, const Recipe& recipe) {
  auto token = make_token_of_start(host, recipe);
  if (!token) return std::unexpected(token.error());
  auto runtime = prepare_runtime(host);
  if (!runtime) return std::unexpected(runtime.error());
  if (read_app_state(host, recipe, runtime->containers).kind == AppState::Kind::Ready) {
    const std::uint16_t port = read_app_port(host.data_folder, recipe);
    return ReadyApp{std::move(*runtime), port};  // the token goes: nothing to start
  }
  auto started = start_app_with_uses(host, *runtime, recipe, std::move(*token), ListedAfterToken::yes);
  if (!started) return std::unexpected(std::move(started.error().sentence));
  return ReadyApp{std::move(*runtime), *started};
}

std::expected<std::uint16_t, std::string> start_app(const Host& host, const RuntimeChoice& runtime,
                                                    const Recipe& recipe) {
  return start_from_token(host, runtime, recipe, Handed{});
}

std::expected<std::uint16_t, std::string> start_app_with_uses(const Host& host,
                                                              const RuntimeChoice& runtime,
                                                              const Recipe& recipe) {
  if (auto used = start_used_apps(host, runtime, recipe); !used) return std::unexpected(used.error());
  return start_app(host, runtime, recipe);
}

std::expected<std::uint16_t, StartFailure> start_app_with_uses(const Host& host, const RuntimeChoice& runtime,
                                                               const Recipe& recipe, AppToken token,
                                                               ListedAfterToken listed) {
  if (auto used = start_used_apps(host, runtime, recipe); !used) return std::unexpected(StartFailure{used.error()});
  auto started = start_from_token(host, runtime, recipe, Handed{std::move(token), listed});
  if (started) return *started;
  const bool overtaken = started.error() == overtaken_sentence(recipe);
  return std::unexpected(StartFailure{std::move(started.error()), overtaken});
}

std::string gigabytes_text(std::uint64_t megabytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(megabytes) / 1024.0);
  return text;
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
  constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;
  if (bytes < gibibyte) return std::to_string(bytes / mebibyte) + " MB";
  return gigabytes_text(bytes / mebibyte);
}

std::string image_registry(std::string_view image) {
  return std::string(image.substr(0, image.find('/')));
}

}  // namespace kuvo
