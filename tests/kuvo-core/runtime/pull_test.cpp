// Run arguments, fingerprints and the readers of an app's settings text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kuvo/apps.hpp"
#include "kuvo/pull.hpp"

namespace {

using kuvo::Recipe;
using Args = std::vector<std::string>;

const Recipe& builtin(std::string_view id) {
  for (const Recipe& recipe : kuvo::builtin_recipes()) {
    if (recipe.id == id) return recipe;
  }
  throw std::runtime_error("no built-in recipe " + std::string(id));
}

Recipe parsed(std::string_view text) {
  auto recipe = kuvo::parse_recipe(text);
  if (!recipe) throw std::runtime_error("test recipe refused: " + recipe.error());
  return *recipe;
}

// The settings text with the first line "NAME=..." set to the value (appended when absent).
std::string with_setting(std::string text, const std::string& name, const std::string& value) {
  const std::string head = name + "=";
  std::size_t at = text.starts_with(head) ? 0 : text.find("\n" + head);
  if (at == std::string::npos) return text + head + value + "\n";
  if (at != 0) at += 1;
  const std::size_t end = text.find('\n', at);
  return text.replace(at, end - at, head + value);
}

// What the fingerprint must be, worked out from the finished argument list: every word
// but the two labels, joined with line feeds.
std::string fingerprint_of(const Args& args) {
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--label") {
      ++i;
      continue;
    }
    if (!text.empty()) text += '\n';
    text += args[i];
  }
  return kuvo::hash_digits(kuvo::fnv1a_64(text));
}

// The list with the fingerprint label's value put in from the plan.
Args with_labels(Args head, const std::string& id, const std::string& fingerprint, Args tail) {
  head.insert(head.end(), {"--label", "vorlet.app=" + id, "--label", "vorlet.recipe=" + fingerprint});
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// An app with two helpers: a database started before it and a worker started after it.
// Its secrets are listed in another order than they are first used.
constexpr std::string_view notes_text = R"yaml(name: vorlet-notes
services:
  db:
    image: docker.io/library/postgres:16.4
    restart: unless-stopped
    environment:
      POSTGRES_USER: notes
      POSTGRES_PASSWORD: "${DB_PASSWORD}"
    volumes:
      - db:/var/lib/postgresql/data
  notes:
    image: ghcr.io/example/notes:1.2.3
    restart: unless-stopped
    depends_on:
      - db
    ports:
      - "127.0.0.1:${VORLET_PORT}:3000"
    environment:
      DATABASE_URL: "postgres://notes:${DB_PASSWORD}@db:5432/notes"
      PUBLIC_URL: "http://localhost:${VORLET_PORT}/"
      SITE_TITLE: "${SITE_TITLE:-My notes} (port ${VORLET_PORT})"
      LOG_LEVEL: "${LOG_LEVEL:-info}"
      SESSION_KEY: "${SESSION_KEY}"
    volumes:
      - data:/app/data
    networks:
      - ollama
  worker:
    image: ghcr.io/example/notes-worker:1.2.3
    command:
      - worker
      - --queue=default
    depends_on:
      - notes
    environment:
      DATABASE_URL: "postgres://notes:${DB_PASSWORD}@db:5432/notes"
volumes:
  db:
    name: vorlet-notes-db
  data:
    name: vorlet-notes-data
networks:
  ollama:
    name: vorlet-ollama
    external: true
x-kuvo:
  format: 2
  id: notes
  name: Notes
  category: Writing
  summary: Notes in the browser.
  port: 34100
  ready: /health
  secrets:
    SESSION_KEY: 32
    DB_PASSWORD: 24
)yaml";

// An app with a helper and a network of its own.
constexpr std::string_view mesh_text = R"(services:
  mesh:
    image: ghcr.io/example/mesh:2.0.1
    ports:
      - "127.0.0.1:${VORLET_PORT}:9000"
    networks:
      - own
  cache:
    image: docker.io/library/redis:7.4.1
networks:
  own:
    name: vorlet-mesh
x-kuvo:
  format: 2
  id: mesh
  name: Mesh
  category: Network
  summary: A mesh.
  port: 34200
  ready: /
)";

const std::string db_password = "d1d2d3d4d5d6d7d8d9d0e1e2e3e4e5e6";
const std::string session_key = "5e55105e55105e55105e55105e55105e55105e55105e55105e55105e55105e55";

std::string notes_settings(const Recipe& notes) {
  return with_setting(with_setting(notes.settings_text, "DB_PASSWORD", db_password), "SESSION_KEY",
                      session_key);
}

// ---------------------------------------------------------------------------------------

TEST(FindSetting, Table) {
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"A=1\nB= 2 \n", "B", "2"},
      {"A=1\r\nB=2\r\n", "A", "1"},
      {"# comment\nA=x=y\n", "A", "x=y"},
      {"A=first\nA=second\n", "A", "first"},
      {"A=\n", "A", ""},
      {"A=   \n", "A", ""},
      {"X=last line without end", "X", "last line without end"},
      {" A=1\n", "A", std::nullopt},   // a blank before the name
      {"A =1\n", "A", std::nullopt},   // a blank between the name and "="
      {"AB=1\n", "A", std::nullopt},   // the name only begins with the wanted one
      {"a=1\n", "A", std::nullopt},    // names are case-sensitive
      {"A\n", "A", std::nullopt},
      {"", "A", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kuvo::find_setting(c.text, c.name), c.value) << c.text;
  }
}

TEST(FindSetting, DefaultsAndSecrets) {
  const Recipe& webui = builtin("open-webui");
  EXPECT_EQ(kuvo::setting_or_default("A=\n", "A", "dflt"), "dflt");
  EXPECT_EQ(kuvo::setting_or_default("B=1\n", "A", "dflt"), "dflt");
  EXPECT_EQ(kuvo::setting_or_default("A= set \n", "A", "dflt"), "set");

  EXPECT_EQ(kuvo::require_secret_setting("WEBUI_SECRET_KEY=abc\n", webui, "WEBUI_SECRET_KEY"), "abc");
  for (const std::string text : {"WEBUI_SECRET_KEY=\n", "WEBUI_SECRET_KEY=  \n", "OTHER=1\n"}) {
    auto value = kuvo::require_secret_setting(text, webui, "WEBUI_SECRET_KEY");
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error(), "The settings of Open WebUI have no WEBUI_SECRET_KEY.");
  }
}

TEST(ReadPortSetting, Table) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"VORLET_PORT= 8080 \n", 8080},
      {"# x\nVORLET_PORT=33000\r\n", 33000},
      {"VORLET_PORT=1\n", 1},
      {"VORLET_PORT=65535\n", 65535},
      {"VORLET_PORT=0\n", std::nullopt},
      {"VORLET_PORT=65536\n", std::nullopt},
      {"VORLET_PORT=70000\n", std::nullopt},
      {"VORLET_PORT=abc\n", std::nullopt},
      {"VORLET_PORT=80a\n", std::nullopt},
      {"VORLET_PORT=-1\n", std::nullopt},
      {"VORLET_PORT=\n", std::nullopt},
      {"OTHER=1\n", std::nullopt},
  };
  for (const auto& [text, port] : cases) {
    EXPECT_EQ(kuvo::read_port_setting(text), port) << text;
  }
}

// Every app has a network of its own, and one with each app it uses that nobody else
// joins: the two apps that use Ollama share none.
TEST(Networks, BuiltinRecipes) {
  EXPECT_EQ(kuvo::app_networks(builtin("ollama")), Args{"vorlet-ollama_home"});
  EXPECT_EQ(kuvo::app_networks(builtin("open-webui")),
            (Args{"vorlet-open-webui_home", "vorlet-open-webui_to_ollama"}));
  EXPECT_EQ(kuvo::app_networks(builtin("n8n")), (Args{"vorlet-n8n_home", "vorlet-n8n_to_ollama"}));
  EXPECT_EQ(kuvo::app_networks(builtin("gitea")), Args{"vorlet-gitea_home"});
  // Ollama joins the networks of the apps that use it; the others open none.
  EXPECT_EQ(kuvo::user_networks(kuvo::builtin_recipes(), builtin("ollama")),
            (Args{"vorlet-n8n_to_ollama", "vorlet-open-webui_to_ollama"}));
  EXPECT_EQ(kuvo::user_networks(kuvo::builtin_recipes(), builtin("gitea")), Args{});
  EXPECT_EQ(kuvo::former_network_names(builtin("ollama")), (Args{"vorlet-ollama", "vorlet-ollama_default"}));
}

TEST(Networks, AppsWithHelpers) {
  const Recipe notes = parsed(notes_text);
  EXPECT_EQ(kuvo::home_network_name(notes), "vorlet-notes_home");
  EXPECT_EQ(kuvo::app_networks(notes), (Args{"vorlet-notes_home", "vorlet-notes_to_ollama"}));
  const Recipe mesh = parsed(mesh_text);
  EXPECT_EQ(kuvo::app_networks(mesh), (Args{"vorlet-mesh_home"}));
  // Only an app that opens its network is joined to the networks of the apps that use it.
  Recipe user = mesh;
  user.id = "user";
  user.uses = {"notes", "mesh"};
  EXPECT_EQ(kuvo::user_networks(std::vector<Recipe>{user, notes, mesh}, mesh), Args{"vorlet-user_to_mesh"});
  EXPECT_EQ(kuvo::user_networks(std::vector<Recipe>{user, notes, mesh}, notes), Args{});
}

// A used app that the pair's name runs into: ids hold no "_", so no two pairs of ids,
// nor a pair and a home network, give one name.
TEST(Networks, PairNamesNeverMeet) {
  EXPECT_EQ(kuvo::pair_network_name("a-b", "c"), "vorlet-a-b_to_c");
  EXPECT_NE(kuvo::pair_network_name("a-b", "c"), kuvo::pair_network_name("a", "b-c"));
}

TEST(CollectSecrets, FirstSeenOrderEachOnce) {
  const Recipe notes = parsed(notes_text);
  // The app uses DB_PASSWORD (inside a longer value) before SESSION_KEY; both helpers use
  // DB_PASSWORD again.
  const auto secrets = kuvo::collect_secrets(notes);
  ASSERT_EQ(secrets.size(), 2U);
  EXPECT_EQ(secrets[0].name, "DB_PASSWORD");
  EXPECT_EQ(secrets[0].length, 24U);
  EXPECT_EQ(secrets[1].name, "SESSION_KEY");
  EXPECT_EQ(secrets[1].length, 32U);

  EXPECT_TRUE(kuvo::collect_secrets(builtin("gitea")).empty());
  const auto n8n = kuvo::collect_secrets(builtin("n8n"));
  ASSERT_EQ(n8n.size(), 1U);
  EXPECT_EQ(n8n[0].name, "N8N_ENCRYPTION_KEY");
  EXPECT_EQ(n8n[0].length, 32U);
}

// The exact run command of each built-in app with its first settings and a made secret.
TEST(BuildRunArgs, BuiltinRecipesExactly) {
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  struct Case {
    std::string id;
    Args head;
    Args tail;
    std::vector<kuvo::EnvPair> secrets;
  };
  const std::vector<Case> cases = {
      {"n8n",
       {"run", "-d", "--name", "vorlet-n8n", "--restart", "unless-stopped", "--network", "vorlet-n8n_home",
        "--network", "vorlet-n8n_to_ollama", "-p",
        "127.0.0.1:35678:5678", "-v", "vorlet-n8n-data:/home/node/.n8n", "-e", "N8N_HOST=localhost", "-e",
        "N8N_PORT=5678", "-e", "N8N_PROTOCOL=http", "-e", "N8N_SECURE_COOKIE=false", "-e",
        "N8N_WEBHOOK_URL=http://localhost:35678/", "-e", "N8N_ENCRYPTION_KEY", "-e",
        "GENERIC_TIMEZONE=Europe/Berlin", "-e", "N8N_DIAGNOSTICS_ENABLED=false", "-e",
        "N8N_VERSION_NOTIFICATIONS_ENABLED=false", "-e", "N8N_PERSONALIZATION_ENABLED=false"},
       {"docker.io/n8nio/n8n:2.40.7"},
       {{"N8N_ENCRYPTION_KEY", key}}},
      {"gitea",
       {"run", "-d", "--name", "vorlet-gitea", "--restart", "unless-stopped", "--network", "vorlet-gitea_home", "-p",
        "127.0.0.1:33009:3000", "-v",
        "vorlet-gitea-data:/var/lib/gitea", "-v", "vorlet-gitea-config:/etc/gitea", "-e",
        "GITEA__database__DB_TYPE=sqlite3", "-e", "GITEA__database__PATH=/var/lib/gitea/gitea.db", "-e",
        "GITEA__server__ROOT_URL=http://127.0.0.1:33009/", "-e", "GITEA__server__DISABLE_SSH=true", "-e",
        "GITEA__service__DEFAULT_PRIVATE=false", "-e", "GITEA__service__FORCE_PRIVATE=false", "-e",
        "GITEA__service__DISABLE_REGISTRATION=true"},
       {"docker.gitea.com/gitea:1.27.3-rootless"},
       {}},
      {"open-webui",
       {"run", "-d", "--name", "vorlet-open-webui", "--restart", "unless-stopped", "--network",
        "vorlet-open-webui_home", "--network", "vorlet-open-webui_to_ollama", "-p", "127.0.0.1:33000:8080", "-v", "vorlet-open-webui-data:/app/backend/data", "-e",
        "OLLAMA_BASE_URL=http://vorlet-ollama:11434", "-e", "WEBUI_SECRET_KEY"},
       {"ghcr.io/open-webui/open-webui:v0.11.4"},
       {{"WEBUI_SECRET_KEY", key}}},
      {"ollama",
       {"run", "-d", "--name", "vorlet-ollama", "--restart", "unless-stopped", "--network", "vorlet-ollama_home", "-p",
        "127.0.0.1:31434:11434", "-v", "vorlet-ollama-data:/root/.ollama", "-e", "OLLAMA_HOST=0.0.0.0:11434",
        "-e", "OLLAMA_NO_CLOUD=1"},
       {"docker.io/ollama/ollama:0.40.2"},
       {}},
  };
  for (const Case& c : cases) {
    const Recipe& recipe = builtin(c.id);
    std::string settings = recipe.settings_text;
    for (const auto& [name, value] : c.secrets) settings = with_setting(settings, name, value);
    auto plan = kuvo::build_app_run_args(recipe, recipe.port, settings);
    ASSERT_TRUE(plan.has_value()) << c.id << ": " << plan.error();
    EXPECT_EQ(plan->container_name, "vorlet-" + c.id);
    EXPECT_EQ(plan->helper_service, std::nullopt);
    EXPECT_EQ(plan->fingerprint.size(), 16U);
    EXPECT_EQ(plan->fingerprint, fingerprint_of(plan->arguments)) << c.id;
    EXPECT_EQ(plan->arguments, with_labels(c.head, c.id, plan->fingerprint, c.tail)) << c.id;
    EXPECT_EQ(plan->secret_environment, c.secrets) << c.id;
  }
}

// The fingerprint of a container already running on users' computers: a change here
// would make every start replace the container. (It changed once, when every app got a
// network of its own: each container made before was updated once, onto it.)
TEST(BuildRunArgs, FingerprintIsStable) {
  const Recipe& gitea = builtin("gitea");
  auto plan = kuvo::build_app_run_args(gitea, 33009, gitea.settings_text);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->fingerprint, "c9c9e62e1fe9bfd6");
}

TEST(BuildRunArgs, UserSettingsAndPortChangeTheCommand) {
  const Recipe& webui = builtin("open-webui");
  const std::string settings = with_setting(webui.settings_text, "WEBUI_SECRET_KEY", "k1k1k1k1k1k1k1k1");
  const auto first = kuvo::build_app_run_args(webui, 33000, settings);
  ASSERT_TRUE(first.has_value());

  // A user's own port: the mapping and the fingerprint change.
  const auto moved = kuvo::build_app_run_args(webui, 34000, settings);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->arguments[11], "127.0.0.1:34000:8080");
  EXPECT_NE(moved->fingerprint, first->fingerprint);

  // A setting with a default, changed by the user.
  const auto pointed = kuvo::build_app_run_args(
      webui, 33000, with_setting(settings, "OLLAMA_BASE_URL", " http://elsewhere:11434 "));
  ASSERT_TRUE(pointed.has_value());
  EXPECT_EQ(pointed->arguments[15], "OLLAMA_BASE_URL=http://elsewhere:11434");
  EXPECT_NE(pointed->fingerprint, first->fingerprint);

  // The same setting present but empty takes the recipe's default again.
  const auto emptied = kuvo::build_app_run_args(webui, 33000, with_setting(settings, "OLLAMA_BASE_URL", ""));
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(emptied->arguments, first->arguments);

  // Only a secret's value changed: same arguments, same fingerprint, new environment.
  const auto rekeyed =
      kuvo::build_app_run_args(webui, 33000, with_setting(settings, "WEBUI_SECRET_KEY", "k2k2k2k2k2k2k2k2"));
  ASSERT_TRUE(rekeyed.has_value());
  EXPECT_EQ(rekeyed->arguments, first->arguments);
  EXPECT_EQ(rekeyed->fingerprint, first->fingerprint);
  EXPECT_EQ(rekeyed->secret_environment, (std::vector<kuvo::EnvPair>{{"WEBUI_SECRET_KEY", "k2k2k2k2k2k2k2k2"}}));
}

TEST(BuildRunArgs, MissingSecretFails) {
  const Recipe& n8n = builtin("n8n");
  // The first settings text has the secret's line with an empty value.
  auto plan = kuvo::build_app_run_args(n8n, n8n.port, n8n.settings_text);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), "The settings of n8n have no N8N_ENCRYPTION_KEY.");

  const Recipe notes = parsed(notes_text);
  // A secret inside a longer value is required just the same.
  auto app = kuvo::build_app_run_args(notes, notes.port, with_setting(notes.settings_text, "SESSION_KEY", "x"));
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error(), "The settings of Notes have no DB_PASSWORD.");
  auto helper = kuvo::build_service_run_args(notes, notes.port, notes.settings_text, notes.helpers.at(0));
  ASSERT_FALSE(helper.has_value());
  EXPECT_EQ(helper.error(), "The settings of Notes have no DB_PASSWORD.");
}

TEST(BuildRunArgs, AppWithHelpers) {
  const Recipe notes = parsed(notes_text);
  ASSERT_EQ(notes.helpers.size(), 2U);
  ASSERT_EQ(notes.helpers[0].service_name, "db");
  ASSERT_FALSE(notes.helpers[0].after_app);
  ASSERT_EQ(notes.helpers[1].service_name, "worker");
  ASSERT_TRUE(notes.helpers[1].after_app);
  const std::string settings = with_setting(notes_settings(notes), "SITE_TITLE", "Team notes");
  const std::string database_url = "postgres://notes:" + db_password + "@db:5432/notes";

  auto app = kuvo::build_app_run_args(notes, 34100, settings);
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->arguments,
            with_labels({"run", "-d", "--name", "vorlet-notes", "--restart", "unless-stopped", "--network",
                         "vorlet-notes_home:alias=notes", "--network", "vorlet-notes_to_ollama", "-p",
                         "127.0.0.1:34100:3000", "-v", "vorlet-notes-data:/app/data", "-e", "DATABASE_URL", "-e",
                         "PUBLIC_URL=http://localhost:34100/", "-e", "SITE_TITLE=Team notes (port 34100)", "-e",
                         "LOG_LEVEL=info", "-e", "SESSION_KEY"},
                        "notes", app->fingerprint, {"ghcr.io/example/notes:1.2.3"}));
  EXPECT_EQ(app->secret_environment,
            (std::vector<kuvo::EnvPair>{{"DATABASE_URL", database_url}, {"SESSION_KEY", session_key}}));
  EXPECT_EQ(app->fingerprint, fingerprint_of(app->arguments));
  EXPECT_EQ(app->helper_service, std::nullopt);

  auto db = kuvo::build_service_run_args(notes, 34100, settings, notes.helpers[0]);
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(db->container_name, "vorlet-notes-db");
  EXPECT_EQ(db->helper_service, "db");
  EXPECT_EQ(db->arguments,
            with_labels({"run", "-d", "--name", "vorlet-notes-db", "--restart", "unless-stopped", "--network",
                         "vorlet-notes_home", "--network-alias", "db", "-v",
                         "vorlet-notes-db:/var/lib/postgresql/data", "-e", "POSTGRES_USER=notes", "-e",
                         "POSTGRES_PASSWORD"},
                        "notes", db->fingerprint, {"docker.io/library/postgres:16.4"}));
  EXPECT_EQ(db->secret_environment, (std::vector<kuvo::EnvPair>{{"POSTGRES_PASSWORD", db_password}}));

  auto worker = kuvo::build_service_run_args(notes, 34100, settings, notes.helpers[1]);
  ASSERT_TRUE(worker.has_value()) << worker.error();
  EXPECT_EQ(worker->helper_service, "worker");
  EXPECT_EQ(worker->arguments,
            with_labels({"run", "-d", "--name", "vorlet-notes-worker", "--restart", "unless-stopped", "--network",
                         "vorlet-notes_home", "--network-alias", "worker", "-e", "DATABASE_URL"},
                        "notes", worker->fingerprint,
                        {"ghcr.io/example/notes-worker:1.2.3", "worker", "--queue=default"}));
  // Command words enter the fingerprint after the image, one line each.
  EXPECT_EQ(worker->fingerprint,
            kuvo::hash_digits(kuvo::fnv1a_64("run\n-d\n--name\nvorlet-notes-worker\n--restart\nunless-stopped\n"
                                             "--network\nvorlet-notes_home\n--network-alias\nworker\n-e\n"
                                             "DATABASE_URL\nghcr.io/example/notes-worker:1.2.3\nworker\n"
                                             "--queue=default")));
}

TEST(BuildRunArgs, SecretValuesNeverInArgumentsOrFingerprint) {
  const Recipe notes = parsed(notes_text);
  const std::string settings = notes_settings(notes);
  std::vector<kuvo::RunPlan> plans;
  plans.push_back(*kuvo::build_app_run_args(notes, 34100, settings));
  for (const auto& helper : notes.helpers) {
    plans.push_back(*kuvo::build_service_run_args(notes, 34100, settings, helper));
  }
  // Other secret values: every plan keeps its arguments and fingerprint.
  const std::string other = with_setting(with_setting(settings, "DB_PASSWORD", "aaaaaaaaaaaaaaaaaaaaaaaa"),
                                         "SESSION_KEY", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  std::vector<kuvo::RunPlan> again;
  again.push_back(*kuvo::build_app_run_args(notes, 34100, other));
  for (const auto& helper : notes.helpers) {
    again.push_back(*kuvo::build_service_run_args(notes, 34100, other, helper));
  }
  ASSERT_EQ(plans.size(), again.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    for (const std::string& arg : plans[i].arguments) {
      EXPECT_EQ(arg.find(db_password), std::string::npos) << arg;
      EXPECT_EQ(arg.find(session_key), std::string::npos) << arg;
    }
    EXPECT_FALSE(plans[i].secret_environment.empty());
    EXPECT_EQ(plans[i].arguments, again[i].arguments);
    EXPECT_EQ(plans[i].fingerprint, again[i].fingerprint);
    EXPECT_NE(plans[i].secret_environment, again[i].secret_environment);
  }
  // A plain setting that a value uses does change the fingerprint.
  auto louder = kuvo::build_app_run_args(notes, 34100, with_setting(settings, "LOG_LEVEL", "debug"));
  ASSERT_TRUE(louder.has_value());
  EXPECT_NE(louder->fingerprint, plans[0].fingerprint);
}

// A secret that a value refers to with a default (the recipe also uses it plainly) is
// still a secret: its value travels in the environment, never in the arguments.
TEST(BuildRunArgs, SecretReferredToWithADefaultStaysOffTheCommandLine) {
  const Recipe keys = parsed(R"(services:
  keys:
    image: ghcr.io/example/keys:1.0.0
    ports:
      - "127.0.0.1:${VORLET_PORT}:8000"
    environment:
      KEY: "${KEY}"
      KEY_AGAIN: "${KEY:-unset}"
      KEY_URL: "https://x/?k=${KEY:-unset}"
      MODE: "${MODE:-fast}"
x-kuvo:
  format: 2
  id: keys
  name: Keys
  category: Testing
  summary: Keys.
  port: 34300
  ready: /
  secrets:
    KEY: 16
)");
  const std::string made = "0123456789abcdef0123456789abcdef";
  const std::string settings = with_setting(keys.settings_text, "KEY", made);
  auto plan = kuvo::build_app_run_args(keys, 34300, settings);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->arguments,
            with_labels({"run", "-d", "--name", "vorlet-keys", "--restart", "unless-stopped", "--network",
                         "vorlet-keys_home", "-p", "127.0.0.1:34300:8000", "-e", "KEY", "-e", "KEY_AGAIN", "-e", "KEY_URL", "-e",
                         "MODE=fast"},
                        "keys", plan->fingerprint, {"ghcr.io/example/keys:1.0.0"}));
  EXPECT_EQ(plan->secret_environment,
            (std::vector<kuvo::EnvPair>{{"KEY", made}, {"KEY_AGAIN", made}, {"KEY_URL", "https://x/?k=" + made}}));
  // Another secret value leaves the fingerprint as it was.
  auto rekeyed = kuvo::build_app_run_args(keys, 34300, with_setting(keys.settings_text, "KEY", "k"));
  ASSERT_TRUE(rekeyed.has_value()) << rekeyed.error();
  EXPECT_EQ(rekeyed->fingerprint, plan->fingerprint);
}

TEST(BuildRunArgs, HelperWithoutCommandAndOwnNetwork) {
  const Recipe mesh = parsed(mesh_text);
  auto app = kuvo::build_app_run_args(mesh, 34200, mesh.settings_text);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->arguments,
            with_labels({"run", "-d", "--name", "vorlet-mesh", "--restart", "unless-stopped", "--network",
                         "vorlet-mesh_home", "--network-alias", "mesh", "-p",
                         "127.0.0.1:34200:9000"},
                        "mesh", app->fingerprint, {"ghcr.io/example/mesh:2.0.1"}));
  auto cache = kuvo::build_service_run_args(mesh, 34200, mesh.settings_text, mesh.helpers.at(0));
  ASSERT_TRUE(cache.has_value());
  // No command words: the fingerprint text ends with the image.
  EXPECT_EQ(cache->fingerprint,
            kuvo::hash_digits(kuvo::fnv1a_64("run\n-d\n--name\nvorlet-mesh-cache\n--restart\nunless-stopped\n"
                                             "--network\nvorlet-mesh_home\n--network-alias\ncache\n"
                                             "docker.io/library/redis:7.4.1")));
  EXPECT_TRUE(cache->secret_environment.empty());
}

// Podman gives a "--network-alias" on every network the container joins. The app's id
// answers only where its helpers are, never on a network that other apps join too.
TEST(BuildRunArgs, TheAppsAliasAnswersOnItsHomeNetworkAlone) {
  const std::string helper = "  side:\n    image: docker.io/library/redis:7.4.1\n";
  struct Case {
    std::string networks;  // the app's list and their declarations
    Args expected;         // the arguments between "unless-stopped" and "-p"
  };
  const std::vector<Case> cases = {
      // The home network alone: the same words to Podman and Docker.
      {"", {"--network", "vorlet-duo_home", "--network-alias", "duo"}},
      {"    networks:\n      - models\nnetworks:\n  models:\n    name: vorlet-ollama\n    external: true\n",
       {"--network", "vorlet-duo_home:alias=duo", "--network", "vorlet-duo_to_ollama"}},
      // Its own network is where other apps reach it, not one it sits on.
      {"    networks:\n      - own\n      - models\nnetworks:\n  own:\n    name: vorlet-duo\n"
       "  models:\n    name: vorlet-ollama\n    external: true\n",
       {"--network", "vorlet-duo_home:alias=duo", "--network", "vorlet-duo_to_ollama"}},
  };
  for (const Case& c : cases) {
    const Recipe duo = parsed("services:\n" + helper +
                              "  duo:\n    image: ghcr.io/example/duo:1.0.0\n    ports:\n"
                              "      - \"127.0.0.1:${VORLET_PORT}:80\"\n" +
                              c.networks +
                              "x-kuvo:\n  format: 2\n  id: duo\n  name: Duo\n  category: Testing\n"
                              "  summary: Two.\n  port: 34400\n  ready: /\n");
    auto plan = kuvo::build_app_run_args(duo, 34400, duo.settings_text);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    Args head = {"run", "-d", "--name", "vorlet-duo", "--restart", "unless-stopped"};
    head.insert(head.end(), c.expected.begin(), c.expected.end());
    head.insert(head.end(), {"-p", "127.0.0.1:34400:80"});
    EXPECT_EQ(plan->arguments, with_labels(head, "duo", plan->fingerprint, {"ghcr.io/example/duo:1.0.0"}))
        << c.networks;
    EXPECT_EQ(plan->fingerprint, fingerprint_of(plan->arguments));
  }
}

TEST(ContainerSpec, OfAppAndHelper) {
  const Recipe notes = parsed(notes_text);
  const kuvo::ContainerSpec app = kuvo::app_container_spec(notes);
  EXPECT_EQ(app.container_name, "vorlet-notes");
  EXPECT_EQ(app.network_alias, "notes");
  EXPECT_EQ(app.inner_port, 3000);
  EXPECT_EQ(app.helper_service, std::nullopt);
  EXPECT_EQ(app.image, "ghcr.io/example/notes:1.2.3");

  const kuvo::ContainerSpec worker = kuvo::helper_container_spec(notes, notes.helpers.at(1));
  EXPECT_EQ(worker.networks, Args{"vorlet-notes_home"});
  EXPECT_EQ(worker.helper_service, "worker");
  EXPECT_EQ(worker.network_alias, "worker");
  EXPECT_EQ(worker.inner_port, std::nullopt);
  EXPECT_EQ(worker.command, (Args{"worker", "--queue=default"}));

  const kuvo::ContainerSpec ollama = kuvo::app_container_spec(builtin("ollama"));
  EXPECT_EQ(ollama.network_alias, std::nullopt);
  EXPECT_EQ(ollama.inner_port, 11434);
}

}  // namespace
