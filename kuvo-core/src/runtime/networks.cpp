#include "kuvo/networks.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace kuvo {

namespace {

using ascii::trim;

// The non-empty lines of a program's answer, trimmed.
std::vector<std::string> answer_lines(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const auto feed = output.find('\n');
    const std::string_view line = trim(output.substr(0, feed));
    if (!line.empty()) lines.emplace_back(line);
    output = feed == std::string_view::npos ? std::string_view() : output.substr(feed + 1);
  }
  return lines;
}

std::vector<std::string> containers_on(const ProgramRunner& runner, const std::string& program,
                                       std::string_view network) {
  auto answer = run_runtime_query(runner, program, runtime_args::containers_on_network(network));
  return answer ? answer_lines(*answer) : std::vector<std::string>{};
}

std::string duplicates_sentence(const RuntimeKind& runtime, std::string_view name, std::size_t count,
                                std::string_view app_id) {
  const std::string id(app_id);
  return std::string(runtime.display_name) + " holds " + std::to_string(count) + " networks named " +
         std::string(name) + ", with containers on each, so the Kuvo cannot take the extra ones away. Remove the app " +
         "and start it again: kuvo remove " + id + ", then kuvo start " + id;
}

// Leaves one network of the name: the one that containers are on, else the first id.
// Another program that mends the same name at the same moment keeps the same one. The
// listing, read again, afterwards.
std::expected<NetworkList, std::string> mend_duplicates(const ProgramRunner& runner, const RuntimeKind& runtime,
                                                        std::string_view name, std::string_view app_id,
                                                        const NetworkList& listed) {
  const std::string program(runtime.program);
  const std::vector<std::string> ids = ids_named(listed, name);
  std::vector<std::string> unused;
  for (const std::string& id : ids) {
    if (containers_on(runner, program, id).empty()) unused.push_back(id);
  }
  if (unused.size() + 1 < ids.size()) return std::unexpected(duplicates_sentence(runtime, name, ids.size(), app_id));
  // With none in use the first stays; with one in use, every unused one goes.
  const std::size_t going = unused.size() == ids.size() ? 1 : 0;
  for (std::size_t i = going; i < unused.size(); ++i) {
    (void)run_runtime_command(runner, program, runtime_args::network_remove(unused[i]));
  }
  return list_networks(runner, program);
}

// One network of the name, made isolated when there is none. A few rounds, since another
// program may make or mend the same name meanwhile.
std::expected<void, std::string> ensure_network(const ProgramRunner& runner, const RuntimeKind& runtime,
                                                std::string_view name, std::string_view app_id, NetworkList& listed) {
  const std::string program(runtime.program);
  const bool podman = runtime.program == "podman";
  std::expected<void, std::string> made;
  for (int round = 0; round < 3; ++round) {
    const std::size_t count = ids_named(listed, name).size();
    if (count == 1) return {};
    if (count > 1) {
      auto mended = mend_duplicates(runner, runtime, name, app_id, listed);
      if (!mended) return std::unexpected(mended.error());
      listed = std::move(*mended);
      continue;
    }
    made = run_runtime_command(runner, program,
                               podman ? runtime_args::network_create_isolated(name) : runtime_args::network_create(name));
    // Podman refuses a second network of a name; Docker may have made two at once.
    if (made && podman) {
      listed.push_back(ListedNetwork{"", std::string(name)});
      return {};
    }
    auto relisted = list_networks(runner, program);
    if (!relisted) return std::unexpected(relisted.error());
    listed = std::move(*relisted);
    // Refused, and no other program made it meanwhile: the runtime's own reason.
    if (!made && ids_named(listed, name).empty()) return made;
  }
  const std::size_t count = ids_named(listed, name).size();
  if (count == 1) return {};
  if (count > 1) return std::unexpected(duplicates_sentence(runtime, name, count, app_id));
  return std::unexpected("The network " + std::string(name) + " was made, but " + std::string(runtime.display_name) +
                         " does not keep it. Try again: kuvo start " + std::string(app_id));
}

}  // namespace

NetworkList parse_network_list(std::string_view output) {
  NetworkList listed;
  for (const std::string& line : answer_lines(output)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    listed.push_back(ListedNetwork{std::string(trim(std::string_view(line).substr(0, tab))),
                                   std::string(trim(std::string_view(line).substr(tab + 1)))});
  }
  return listed;
}

std::expected<NetworkList, std::string> list_networks(const ProgramRunner& runner, std::string_view program) {
  auto answer = run_runtime_query(runner, std::string(program), runtime_args::network_list());
  if (!answer) return std::unexpected(std::move(answer.error()));
  return parse_network_list(*answer);
}

std::vector<std::string> ids_named(const NetworkList& listed, std::string_view name) {
  std::vector<std::string> ids;
  for (const ListedNetwork& network : listed) {
    if (network.name == name) ids.push_back(network.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::expected<NetworkList, std::string> ensure_networks(const ProgramRunner& runner, const RuntimeKind& runtime,
                                                        std::span<const std::string> names, std::string_view app_id) {
  auto listed = list_networks(runner, runtime.program);
  if (!listed) return listed;
  for (const std::string& name : names) {
    if (auto ensured = ensure_network(runner, runtime, name, app_id, *listed); !ensured) {
      return std::unexpected(std::move(ensured.error()));
    }
  }
  return listed;
}

std::expected<void, std::string> join_network(const ProgramRunner& runner, std::string_view program,
                                              std::string_view container, const NetworkJoin& network) {
  const std::string word(program);
  auto on = run_runtime_query(runner, word, runtime_args::container_networks(container));
  if (!on) return std::unexpected(on.error());
  const std::vector<std::string> names = answer_lines(*on);
  if (std::find(names.begin(), names.end(), network.name) != names.end()) return {};
  return run_runtime_command(runner, word, runtime_args::network_connect(network.name, container, network.alias));
}

void take_networks_away(const ProgramRunner& runner, std::string_view program, const NetworkList& listed,
                        std::span<const std::string> names) {
  const std::string word(program);
  for (const std::string& name : names) {
    const std::vector<std::string> ids = ids_named(listed, name);
    for (const std::string& id : ids) {
      // By id, since a name that two networks hold is refused as ambiguous; but the
      // containers by name where it is one network's: Docker finds a container that was
      // never started by the network's name alone, and would let the network go from
      // under it.
      for (const std::string& container : containers_on(runner, word, ids.size() == 1 ? name : id)) {
        (void)run_runtime_command(runner, word, runtime_args::network_disconnect(id, container));
      }
      (void)run_runtime_command(runner, word, runtime_args::network_remove(id));
    }
  }
}

}  // namespace kuvo
