/*
 * Renders a RecipeText into YAML text with services, volumes and an x-kuvo block, and makes
 * variants of a recipe that differ in one place. The struct's flags and empty strings decide which
 * optional parts are put in. Fields marked as written are spliced in verbatim, so their
 * indentation must already fit where they land.
 */
#include "recipe_texts.hpp"

#include <gtest/gtest.h>

namespace kuvo::test {

std::string RecipeText::text() const {
  const std::string prefix = "vorlet-" + id;
  std::string text;
  if (top_name) text += "name: " + prefix + "\n";
  // An empty service falls back to the id: with id "who" the service key is who.
  text += "services:\n  " + (service.empty() ? id : service) + ":\n    image: " + image + "\n";
  if (container_name) text += "    container_name: " + prefix + "\n";
  text += "    ports:\n      - \"127.0.0.1:${VORLET_PORT}:" + std::to_string(inner_port) + "\"\n";
  if (!environment.empty()) text += "    environment:\n" + environment;
  if (data_volume) text += "    volumes:\n      - data:/data\n";
  text += helpers;
  // The top-level volumes key appears only when some volume follows it.
  if (data_volume || !helper_volumes.empty()) text += "volumes:\n";
  if (data_volume) text += "  data:\n    name: " + prefix + "-data\n";
  text += helper_volumes;
  text += "x-kuvo:\n"
          "  format: " + std::to_string(format) + "\n"
          "  id: " + id + "\n"
          "  name: " + name + "\n"
          "  category: " + category + "\n"
          "  summary: " + summary + "\n"
          "  port: " + std::to_string(port) + "\n"
          "  ready: " + ready + "\n";
  if (!open.empty()) text += "  open: " + open + "\n";
  // x_kuvo_end comes last, after the optional open line.
  return text + x_kuvo_end;
}

std::string replaced(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  // EXPECT_NE records a failure without stopping the test, and the unchanged text is then
  // returned.
  EXPECT_NE(at, std::string::npos) << "not in the recipe: " << from;
  if (at == std::string::npos) return text;
  std::string result = text;
  result.replace(at, from.size(), to);
  return result;
}

}  // namespace kuvo::test
