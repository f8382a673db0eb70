#pragma once
// The host context: what every operation of the shared library runs against. The
// calling program supplies the data folder, the recipes and six operations; the library
// starts no process, opens no socket to an app and writes no output except through them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "kuvo/recipe.hpp"
#include "kuvo/runner.hpp"

namespace kuvo {

struct RecipeFolderMarks;

using ProbeFn = std::function<std::optional<std::uint16_t>(std::uint16_t port, std::string_view path)>;
using SleepFn = std::function<void(std::chrono::nanoseconds)>;
// Fills every byte of the buffer with random bytes, or gives the system's error text: a
// secret must never be made from a buffer that was not filled.
using FillRandomFn = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;
using OpenFn = std::function<std::expected<void, std::string>(const std::string& address)>;

struct Host {
  std::filesystem::path data_folder;
  // Built-in recipes first, then the added ones; owned by the caller.
  std::span<const Recipe> recipes;
  const ProgramRunner& runner;
  // Operations write whole lines and ignore a failed write.
  std::ostream& output;
  ProbeFn probe;
  SleepFn sleep;
  FillRandomFn fill_random;
  OpenFn open_in_browser;
  std::string os_word;
  // The marks of the recipes folder when `recipes` were loaded from it with load_recipes,
  // if they were: an add then reads the folder again only when it changed since.
  const RecipeFolderMarks* recipe_marks = nullptr;
};

}  // namespace kuvo
