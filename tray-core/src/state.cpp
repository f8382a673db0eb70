#include "kuvo/tray/state.hpp"

#include <utility>

#include "kuvo/version.hpp"
#include "kuvo/utf8.hpp"

namespace kuvo::tray {

namespace {

constexpr std::size_t note_characters = 90;

// The first line (split at LF, one CR before it dropped) that holds anything but white
// space, from its first character that is not white space; empty when there is none.
std::string_view first_filled_line(std::string_view text) {
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::size_t at = 0;
    while (at < line.size()) {
      // ASCII needs no decoding; long runs of blank lines are common in command output.
      const char byte = line[at];
      if (byte == ' ' || (byte >= '\t' && byte <= '\r')) {
        ++at;
        continue;
      }
      const utf8::Scalar scalar = utf8::next_scalar(line, at);
      if (!scalar.valid || !utf8::is_space(scalar.value)) return line.substr(at);
      at += scalar.length;
    }
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string title_text() { return "Veltmar AI Kuvo " + std::string(version); }

std::string shorten_text(std::string_view text) {
  const std::string_view line = first_filled_line(text);
  // Only as much of the line is read as the note can show, whatever its length.
  std::string shown;
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < line.size() && count < note_characters) {
    const utf8::Scalar scalar = utf8::next_scalar(line, at);
    utf8::append(shown, scalar.value);
    at += scalar.length;
    ++count;
  }
  bool more = false;
  for (std::size_t rest = at; rest < line.size() && !more;) {
    const utf8::Scalar scalar = utf8::next_scalar(line, rest);
    more = !scalar.valid || !utf8::is_space(scalar.value);
    rest += scalar.length;
  }
  if (more) return shown + " ...";
  return std::string(utf8::trim(shown));
}

std::string tray_menu_error(std::string_view error) {
  return "The tray menu could not be created: " + std::string(error);
}

std::string window_error(std::string_view error) {
  return "The window could not be opened: " + std::string(error);
}

AppView* find_view(TrayState& state, std::string_view app_id) {
  for (AppView& view : state.apps) {
    if (view.recipe->id == app_id) return &view;
  }
  return nullptr;
}

void set_note(TrayLoop& loop, std::string text) {
  TrayState& state = *loop.tray;
  MenuItem& item = state.menu.items.at(state.note_item);
  item.text = text;
  loop.shell.set_menu_item(state.note_item, item.text, false);
  state.note = std::move(text);
}

}  // namespace kuvo::tray
