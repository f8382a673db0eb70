#pragma once
// The dashboard window's page: one HTML document with its style and script inline.
#include <string_view>

namespace kuvo::tray {

// The whole text of the page, UTF-8, exactly as tray/page/dashboard.html holds it.
std::string_view dashboard_page();

}  // namespace kuvo::tray
