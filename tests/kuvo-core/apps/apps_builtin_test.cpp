/*
 * Pins down the fixed list of four built-in recipes field by field: ids, ports, images, secrets,
 * networks, mounts, environment entries and the default settings text each one writes. Further
 * tests check that no two recipes share a port, container or volume, and that each recipe's source
 * text starts with exactly two comment lines and parses back to an equal recipe. A last test
 * checks that every thread is handed the same list object.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kuvo/addresses.hpp"
#include "kuvo/apps.hpp"

namespace {

// The expected values are parallel vectors indexed by recipe position, so the order of
// builtin_recipes() is itself under test.
TEST(BuiltinRecipes, FourRecipesInOrderAllBuiltIn) {
  const auto& recipes = kuvo::builtin_recipes();
  ASSERT_EQ(recipes.size(), 4u);
  const std::vector<std::string> ids = {"n8n", "gitea", "open-webui", "ollama"};
  const std::vector<std::string> names = {"n8n", "Gitea", "Open WebUI", "Ollama"};
  const std::vector<std::string> categories = {"Automation", "Git server", "AI workspace",
                                               "Local models"};
  const std::vector<std::uint16_t> ports = {35678, 33009, 33000, 31434};
  const std::vector<std::uint16_t> inner = {5678, 3000, 8080, 11434};
  const std::vector<std::string> ready = {"/", "/api/healthz", "/health", "/api/version"};
  const std::vector<std::uint32_t> disk = {1200, 200, 5600, 4700};
  const std::vector<std::string> images = {
      "docker.io/n8nio/n8n:2.40.7", "docker.gitea.com/gitea:1.27.3-rootless",
      "ghcr.io/open-webui/open-webui:v0.11.4", "docker.io/ollama/ollama:0.40.2"};
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    const kuvo::Recipe& r = recipes[i];
    EXPECT_EQ(r.id, ids[i]);
    EXPECT_EQ(r.name, names[i]);
    EXPECT_EQ(r.category, categories[i]);
    EXPECT_EQ(r.port, ports[i]);
    EXPECT_EQ(r.inner_port, inner[i]);
    EXPECT_EQ(r.ready_path, ready[i]);
    EXPECT_EQ(r.open_path, "/");
    EXPECT_EQ(r.disk_mb, disk[i]);
    EXPECT_EQ(r.app.image, images[i]);
    // The service name equals the id, and the container name is "vorlet-" plus the id.
    EXPECT_EQ(r.app.service_name, ids[i]);
    EXPECT_EQ(r.app.container_name, "vorlet-" + ids[i]);
    EXPECT_EQ(r.format, 1);
    // No built-in recipe has helpers, so each one runs only the app's own container.
    EXPECT_TRUE(r.helpers.empty());
    EXPECT_TRUE(r.builtin);
    EXPECT_TRUE(r.origin.empty());
    ASSERT_TRUE(r.lesson.has_value());
    // Each lesson must be exactly the address built from the recipe's id.
    EXPECT_EQ(*r.lesson, kuvo::addresses::lesson(r.id));
  }
  EXPECT_EQ(recipes[0].summary, "Build dependable workflows that connect your tools and data.");
  EXPECT_EQ(recipes[1].summary,
            "Host local Git repositories and collaborate through a browser interface.");
  EXPECT_EQ(recipes[2].summary,
            "Chat with language models that run on your own computer, through Ollama.");
  EXPECT_EQ(recipes[3].summary,
            "Runs language models on your own computer, for apps such as Open WebUI.");
}

TEST(BuiltinRecipes, FallbackSecretsNetworksAndUses) {
  const auto& r = kuvo::builtin_recipes();
  // Only the first recipe names a fallback image.
  EXPECT_EQ(r[0].fallback_image, "docker.n8n.io/n8nio/n8n:2.40.7");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(r[i].fallback_image.has_value());

  // Each secret pairs a name with a number, 32 for both secrets here. The same names reappear as
  // EnvSecret values and as empty lines in the settings text.
  EXPECT_EQ(r[0].secrets, (std::vector<kuvo::RecipeSecret>{{"N8N_ENCRYPTION_KEY", 32}}));
  EXPECT_TRUE(r[1].secrets.empty());
  EXPECT_EQ(r[2].secrets, (std::vector<kuvo::RecipeSecret>{{"WEBUI_SECRET_KEY", 32}}));
  EXPECT_TRUE(r[3].secrets.empty());

  // The first recipe is the only one whose starts_used is false.
  EXPECT_FALSE(r[0].starts_used);
  EXPECT_TRUE(r[1].starts_used);
  EXPECT_TRUE(r[2].starts_used);
  EXPECT_TRUE(r[3].starts_used);

  const std::vector<std::string> ollama = {"ollama"};
  EXPECT_EQ(r[0].uses, ollama);
  EXPECT_TRUE(r[1].uses.empty());
  EXPECT_EQ(r[2].uses, ollama);
  EXPECT_TRUE(r[3].uses.empty());
  // The first and third recipes list the network "vorlet-ollama" under the key "ollama" with the
  // flag true. The fourth lists the same network under "apps" with the flag false.
  EXPECT_EQ(r[0].networks, (std::vector<kuvo::RecipeNetwork>{{"ollama", "vorlet-ollama", true}}));
  EXPECT_TRUE(r[1].networks.empty());
  EXPECT_EQ(r[2].networks, (std::vector<kuvo::RecipeNetwork>{{"ollama", "vorlet-ollama", true}}));
  EXPECT_EQ(r[3].networks, (std::vector<kuvo::RecipeNetwork>{{"apps", "vorlet-ollama", false}}));

  // Each mount gives a volume, a path inside the container and a role word. The second recipe has
  // two mounts and the others one each, which is where the five volumes counted later come from.
  EXPECT_EQ(r[0].app.mounts,
            (std::vector<kuvo::VolumeMount>{{"vorlet-n8n-data", "/home/node/.n8n", "data"}}));
  EXPECT_EQ(r[1].app.mounts,
            (std::vector<kuvo::VolumeMount>{{"vorlet-gitea-data", "/var/lib/gitea", "data"},
                                            {"vorlet-gitea-config", "/etc/gitea", "config"}}));
  EXPECT_EQ(r[2].app.mounts, (std::vector<kuvo::VolumeMount>{
                                 {"vorlet-open-webui-data", "/app/backend/data", "data"}}));
  EXPECT_EQ(r[3].app.mounts,
            (std::vector<kuvo::VolumeMount>{{"vorlet-ollama-data", "/root/.ollama", "data"}}));
}

TEST(BuiltinRecipes, EnvironmentInOrder) {
  const auto& r = kuvo::builtin_recipes();
  // Only the names are collected, so the order of all entries is checked while the values are
  // spot-checked below.
  const auto names = [](const kuvo::Recipe& recipe) {
    std::vector<std::string> result;
    for (const auto& entry : recipe.app.environment) result.push_back(entry.name);
    return result;
  };
  EXPECT_EQ(names(r[0]), (std::vector<std::string>{
                             "N8N_HOST", "N8N_PORT", "N8N_PROTOCOL", "N8N_SECURE_COOKIE",
                             "N8N_WEBHOOK_URL", "N8N_ENCRYPTION_KEY", "GENERIC_TIMEZONE",
                             "N8N_DIAGNOSTICS_ENABLED", "N8N_VERSION_NOTIFICATIONS_ENABLED",
                             "N8N_PERSONALIZATION_ENABLED"}));
  // Values are one of several kinds: literal text, an EnvPort holding the text before and after a
  // port, a secret referred to by name, or a setting with its name and default.
  EXPECT_EQ(r[0].app.environment[0].value, kuvo::EnvValue(kuvo::EnvLiteral{"localhost"}));
  EXPECT_EQ(r[0].app.environment[1].value, kuvo::EnvValue(kuvo::EnvLiteral{"5678"}));
  EXPECT_EQ(r[0].app.environment[4].value,
            kuvo::EnvValue(kuvo::EnvPort{"http://localhost:", "/"}));
  EXPECT_EQ(r[0].app.environment[5].value, kuvo::EnvValue(kuvo::EnvSecret{"N8N_ENCRYPTION_KEY"}));
  // The setting's default is the value later written into the first recipe's settings text.
  EXPECT_EQ(r[0].app.environment[6].value,
            kuvo::EnvValue(kuvo::EnvSetting{"GENERIC_TIMEZONE", "Europe/Berlin"}));
  EXPECT_EQ(names(r[1]), (std::vector<std::string>{
                             "GITEA__database__DB_TYPE", "GITEA__database__PATH",
                             "GITEA__server__ROOT_URL", "GITEA__server__DISABLE_SSH",
                             "GITEA__service__DEFAULT_PRIVATE", "GITEA__service__FORCE_PRIVATE",
                             "GITEA__service__DISABLE_REGISTRATION"}));
  EXPECT_EQ(r[1].app.environment[1].value,
            kuvo::EnvValue(kuvo::EnvLiteral{"/var/lib/gitea/gitea.db"}));
  EXPECT_EQ(r[1].app.environment[2].value,
            kuvo::EnvValue(kuvo::EnvPort{"http://127.0.0.1:", "/"}));
  EXPECT_EQ(names(r[2]), (std::vector<std::string>{"OLLAMA_BASE_URL", "WEBUI_SECRET_KEY"}));
  EXPECT_EQ(r[2].app.environment[0].value,
            kuvo::EnvValue(kuvo::EnvSetting{"OLLAMA_BASE_URL", "http://vorlet-ollama:11434"}));
  EXPECT_EQ(names(r[3]), (std::vector<std::string>{"OLLAMA_HOST", "OLLAMA_NO_CLOUD"}));
  EXPECT_EQ(r[3].app.environment[0].value, kuvo::EnvValue(kuvo::EnvLiteral{"0.0.0.0:11434"}));
  EXPECT_EQ(r[3].app.environment[1].value, kuvo::EnvValue(kuvo::EnvLiteral{"1"}));
}

TEST(BuiltinRecipes, DefaultSettingsTexts) {
  const auto& r = kuvo::builtin_recipes();
  // Each settings text is a comment line naming the app, then VORLET_PORT with the recipe's port.
  // Then come the secrets with empty values and after them the settings with their defaults; in
  // the third recipe the secret line precedes the setting even though the environment lists them
  // the other way round.
  EXPECT_EQ(r[0].settings_text,
            "# Settings of n8n. The Kuvo reads this file when it starts the app.\n"
            "VORLET_PORT=35678\nN8N_ENCRYPTION_KEY=\nGENERIC_TIMEZONE=Europe/Berlin\n");
  EXPECT_EQ(r[1].settings_text,
            "# Settings of Gitea. The Kuvo reads this file when it starts the app.\n"
            "VORLET_PORT=33009\n");
  EXPECT_EQ(r[2].settings_text,
            "# Settings of Open WebUI. The Kuvo reads this file when it starts the app.\n"
            "VORLET_PORT=33000\nWEBUI_SECRET_KEY=\nOLLAMA_BASE_URL=http://vorlet-ollama:11434\n");
  EXPECT_EQ(r[3].settings_text,
            "# Settings of Ollama. The Kuvo reads this file when it starts the app.\n"
            "VORLET_PORT=31434\n");
}

// set::insert reports false in .second for a value already present, which marks the recipe that
// collides.
TEST(BuiltinRecipes, NoTwoShareAPortContainerOrVolume) {
  std::set<std::uint16_t> ports;
  std::set<std::string> containers;
  std::set<std::string> volumes;
  // Volumes are counted apart from the set because a repeated volume would not grow the set: 1 + 2
  // + 1 + 1 = 5.
  std::size_t volume_count = 0;
  for (const auto& r : kuvo::builtin_recipes()) {
    EXPECT_TRUE(ports.insert(r.port).second) << r.id;
    EXPECT_TRUE(containers.insert(r.app.container_name).second) << r.id;
    for (const auto& mount : r.app.mounts) {
      EXPECT_TRUE(volumes.insert(mount.volume).second) << mount.volume;
      ++volume_count;
    }
  }
  EXPECT_EQ(containers, (std::set<std::string>{"vorlet-n8n", "vorlet-gitea", "vorlet-open-webui",
                                               "vorlet-ollama"}));
  EXPECT_EQ(volume_count, 5u);
}

TEST(BuiltinRecipes, TextsStartWithTwoCommentLinesAndReadAgainTheSame) {
  const auto& texts = kuvo::builtin_recipe_texts();
  ASSERT_EQ(texts.size(), 4u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = texts[i];
    const std::size_t first_end = text.find('\n');
    // With no newline at all, first_end is npos and first_end + 1 wraps to 0, so the second search
    // also returns npos; the assert then catches any text with fewer than two line breaks.
    const std::size_t second_end = text.find('\n', first_end + 1);
    ASSERT_NE(second_end, std::string_view::npos);
    EXPECT_TRUE(text.starts_with("# "));
    const std::string_view second = text.substr(first_end + 1, second_end - first_end - 1);
    EXPECT_TRUE(second.starts_with("# ")) << second;
    // The second comment line must name the program and point to the docs page on making an app.
    EXPECT_NE(second.find("Veltmar AI Kuvo"), std::string_view::npos) << second;
    EXPECT_NE(second.find("docs/making-an-app"), std::string_view::npos) << second;
    // A third comment line right after the second makes the test fail.
    EXPECT_FALSE(text.substr(second_end + 1).starts_with("#"));

    auto again = kuvo::parse_recipe(text);
    ASSERT_TRUE(again.has_value()) << again.error();
    // parse_recipe leaves builtin false, so the flag is set by hand before the whole recipes are
    // compared.
    EXPECT_FALSE(again->builtin);
    again->builtin = true;
    EXPECT_EQ(*again, kuvo::builtin_recipes()[i]);
  }
}

TEST(BuiltinRecipes, OneListForEveryThread) {
  // Each of eight threads records the address it receives, and all of them must equal the address
  // seen on the main thread, so there is one list object shared by every caller.
  std::vector<const std::vector<kuvo::Recipe>*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &kuvo::builtin_recipes(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto* list : seen) EXPECT_EQ(list, &kuvo::builtin_recipes());
}

}  // namespace
