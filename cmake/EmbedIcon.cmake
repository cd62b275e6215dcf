# Writes the window icon's RGBA bytes as a C++ array.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
if(NOT byte_count EQUAL 65536)
  message(FATAL_ERROR "${INPUT}: expected 65536 bytes of 128 x 128 RGBA, found ${byte_count}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from packaging/icons/128x128.rgba. Do not edit.
#include \"main/shell_config.hpp\"
namespace ardovane {
namespace { const unsigned char rgba[] = {${bytes}}; }
WindowIcon window_icon() { return {rgba, 128, 128}; }
}
")
