#pragma once
// How the library writes a line to the output a command was given: every module that has
// something to say goes through here, not through the command engine.
#include <ostream>
#include <string_view>

namespace kuvo {

// The text and a line feed, flushed at once so that lines reach a terminal or a pipe as
// the work goes on and keep their order with what child programs write. A failed write
// is ignored, and leaves the stream usable for the next line.
void write_line(std::ostream& output, std::string_view text);

}  // namespace kuvo
