// The four recipes every installation knows without any file. They are ordinary recipe
// texts, read by the same reader as any added recipe, so they obey every rule of the format.
#include <cstdio>
#include <cstdlib>

#include "kuvo/apps.hpp"

namespace kuvo {

namespace {

// The recipe is a raw string, so its indentation, quotes and placeholders reach parse_recipe
// exactly as written. Any edit that breaks the format makes the first call to builtin_recipes end
// the whole process.
constexpr std::string_view n8n_text = R"(# n8n, the workflow automation tool, from its official image on Docker Hub (n8n's own registry as fallback).
# Built into the Veltmar AI Kuvo; the guide to this recipe format is docs/making-an-app.
name: vorlet-n8n
services:
  n8n:
    image: docker.io/n8nio/n8n:2.40.7
    container_name: vorlet-n8n
    restart: unless-stopped
    ports:
      - "127.0.0.1:${VORLET_PORT}:5678"
    environment:
      N8N_HOST: localhost
      N8N_PORT: "5678"
      N8N_PROTOCOL: http
      N8N_SECURE_COOKIE: "false"
      N8N_WEBHOOK_URL: "http://localhost:${VORLET_PORT}/"
      N8N_ENCRYPTION_KEY: "${N8N_ENCRYPTION_KEY}"
      GENERIC_TIMEZONE: "${GENERIC_TIMEZONE:-Europe/Berlin}"
      N8N_DIAGNOSTICS_ENABLED: "false"
      N8N_VERSION_NOTIFICATIONS_ENABLED: "false"
      N8N_PERSONALIZATION_ENABLED: "false"
    volumes:
      - data:/home/node/.n8n
    networks:
      - ollama
volumes:
  data:
    name: vorlet-n8n-data
networks:
  ollama:
    name: vorlet-ollama
    external: true
x-kuvo:
  format: 1
  id: n8n
  name: n8n
  category: Automation
  summary: "Build dependable workflows that connect your tools and data."
  port: 35678
  ready: /
  open: /
  lesson: https://kuvo.veltmar.ai/course/n8n
  disk-mb: 1200
  fallback-image: docker.n8n.io/n8nio/n8n:2.40.7
  secrets:
    N8N_ENCRYPTION_KEY: 32
  starts-used: false
)";

// This is the only built-in recipe with two named volumes and no network. Its ready path is also
// not the path it opens, so the state probe and the shown address point at different places.
constexpr std::string_view gitea_text = R"(# Gitea, a self-hosted Git server, from Gitea's own registry (its rootless image).
# Built into the Veltmar AI Kuvo; the guide to this recipe format is docs/making-an-app.
name: vorlet-gitea
services:
  gitea:
    image: docker.gitea.com/gitea:1.27.3-rootless
    container_name: vorlet-gitea
    restart: unless-stopped
    ports:
      - "127.0.0.1:${VORLET_PORT}:3000"
    environment:
      GITEA__database__DB_TYPE: sqlite3
      GITEA__database__PATH: /var/lib/gitea/gitea.db
      GITEA__server__ROOT_URL: "http://127.0.0.1:${VORLET_PORT}/"
      GITEA__server__DISABLE_SSH: "true"
      GITEA__service__DEFAULT_PRIVATE: "false"
      GITEA__service__FORCE_PRIVATE: "false"
      GITEA__service__DISABLE_REGISTRATION: "true"
    volumes:
      - data:/var/lib/gitea
      - config:/etc/gitea
volumes:
  data:
    name: vorlet-gitea-data
  config:
    name: vorlet-gitea-config
x-kuvo:
  format: 1
  id: gitea
  name: Gitea
  category: Git server
  summary: "Host local Git repositories and collaborate through a browser interface."
  port: 33009
  ready: /api/healthz
  open: /
  lesson: https://kuvo.veltmar.ai/course/gitea
  disk-mb: 200
)";

// The network it joins is marked external, so the container tool does not create it. The network
// must already exist under that name, and the next recipe declares it. The default base URL names
// the next recipe's container on that shared network.
constexpr std::string_view open_webui_text = R"(# Open WebUI, a chat workspace for language models, from its image on GitHub's registry.
# Built into the Veltmar AI Kuvo; the guide to this recipe format is docs/making-an-app.
name: vorlet-open-webui
services:
  open-webui:
    image: ghcr.io/open-webui/open-webui:v0.11.4
    container_name: vorlet-open-webui
    restart: unless-stopped
    ports:
      - "127.0.0.1:${VORLET_PORT}:8080"
    environment:
      OLLAMA_BASE_URL: "${OLLAMA_BASE_URL:-http://vorlet-ollama:11434}"
      WEBUI_SECRET_KEY: "${WEBUI_SECRET_KEY}"
    volumes:
      - data:/app/backend/data
    networks:
      - ollama
volumes:
  data:
    name: vorlet-open-webui-data
networks:
  ollama:
    name: vorlet-ollama
    external: true
x-kuvo:
  format: 1
  id: open-webui
  name: Open WebUI
  category: AI workspace
  summary: "Chat with language models that run on your own computer, through Ollama."
  port: 33000
  ready: /health
  open: /
  lesson: https://kuvo.veltmar.ai/course/open-webui
  disk-mb: 5600
  secrets:
    WEBUI_SECRET_KEY: 32
)";

// This recipe declares the shared network without external, so starting this app creates the
// network. The recipe above only attaches to it. Renaming the network here or there would separate
// the two apps.
constexpr std::string_view ollama_text = R"(# Ollama, which runs language models on this computer, from its official image on Docker Hub.
# Built into the Veltmar AI Kuvo; the guide to this recipe format is docs/making-an-app.
name: vorlet-ollama
services:
  ollama:
    image: docker.io/ollama/ollama:0.40.2
    container_name: vorlet-ollama
    restart: unless-stopped
    ports:
      - "127.0.0.1:${VORLET_PORT}:11434"
    environment:
      OLLAMA_HOST: "0.0.0.0:11434"
      OLLAMA_NO_CLOUD: "1"
    volumes:
      - data:/root/.ollama
    networks:
      - apps
volumes:
  data:
    name: vorlet-ollama-data
networks:
  apps:
    name: vorlet-ollama
x-kuvo:
  format: 1
  id: ollama
  name: Ollama
  category: Local models
  summary: "Runs language models on your own computer, for apps such as Open WebUI."
  port: 31434
  ready: /api/version
  open: /
  lesson: https://kuvo.veltmar.ai/course/ollama
  disk-mb: 4700
)";

// Each text is parsed in the order builtin_recipe_texts gives, so the vector keeps that order. A
// single bad text stops everything rather than leaving a shorter list.
std::vector<Recipe> parse_builtin_recipes() {
  std::vector<Recipe> recipes;
  for (std::string_view text : builtin_recipe_texts()) {
    auto recipe = parse_recipe(text);
    // The failure path writes the parser's message to stderr and exits with status 1. It runs
    // during the static initialisation in builtin_recipes, so whichever caller asks first ends the
    // process.
    if (!recipe) {
      // A fault of the build itself: nothing sensible can run without these.
      std::fprintf(stderr, "built-in recipe: %s\n", recipe.error().c_str());
      std::exit(1);
    }
    // The built-in flag comes from here and not from the recipe text. A recipe read from an added
    // file with the same text would not carry it.
    recipe->builtin = true;
    recipes.push_back(std::move(*recipe));
  }
  return recipes;
}

}  // namespace

// The static vector only holds views of the constexpr texts above, which live for the whole
// program. Moving or adding an entry changes the order of builtin_recipes.
const std::vector<std::string_view>& builtin_recipe_texts() {
  static const std::vector<std::string_view> texts = {n8n_text, gitea_text, open_webui_text,
                                                      ollama_text};
  return texts;
}

// The vector is parsed on the first call only. Every later call returns the same vector by
// reference, and that vector is never changed after it is built.
const std::vector<Recipe>& builtin_recipes() {
  // Initialised once, even when several threads ask at the same time.
  static const std::vector<Recipe> recipes = parse_builtin_recipes();
  return recipes;
}

}  // namespace kuvo
