# cmake -DINPUT=page.html -DOUTPUT=page.cpp -P embed_page.cmake
# Writes a C++ source whose kuvo::tray::dashboard_page() returns INPUT's bytes unchanged.
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "embed_page.cmake needs -DINPUT=... and -DOUTPUT=...")
endif()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Twenty bytes a line keeps the generated file readable in a diff or a debugger.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 20 line_of_bytes)
string(REGEX REPLACE "(${line_of_bytes})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp" "// Made from dashboard.html by embed_page.cmake at build time; do not edit.
#include \"dashboard_page.hpp\"

namespace kuvo::tray {
namespace {

constexpr unsigned char page_bytes[] = {
${bytes}
0x00};

}  // namespace

std::string_view dashboard_page() {
  return {reinterpret_cast<const char*>(page_bytes), ${size}};
}

}  // namespace kuvo::tray
")
# Only a changed text touches the output, so an unchanged page compiles nothing again.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
