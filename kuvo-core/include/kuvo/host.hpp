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

// The HTTP status of a path of an app on 127.0.0.1, or none, within the time limit given
// (never more than probe_http's own). Called from several threads at once: the list asks
// its apps side by side.
using ProbeFn = std::function<std::optional<std::uint16_t>(std::uint16_t port, std::string_view path,
                                                           std::chrono::nanoseconds limit)>;
using SleepFn = std::function<void(std::chrono::nanoseconds)>;
// The monotonic clock that waits measure their time on.
using ClockFn = std::function<std::chrono::steady_clock::time_point()>;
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
  // Both programs keep the system's clock; a test that drives its sleep and probe in
  // made-up time gives its own.
  ClockFn now = [] { return std::chrono::steady_clock::now(); };
  // The marks of the recipes folder when `recipes` were loaded from it with load_recipes,
  // if they were: an add then reads the folder again only when it changed since.
  const RecipeFolderMarks* recipe_marks = nullptr;
};

}  // namespace kuvo
