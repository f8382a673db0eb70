#pragma once
// The logo, drawn by the program itself so that it needs no image file: the status-bar
// icon at 32 pixels and the window icon at 64.
#include <cstdint>
#include <vector>

namespace kuvo::tray {

// size x size x 4 bytes of RGBA, row by row from the top, in colour. Each size is drawn
// once; later calls copy the pixels kept from then.
std::vector<std::uint8_t> draw_logo(std::uint32_t size);

}  // namespace kuvo::tray
