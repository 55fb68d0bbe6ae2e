# Writes a C++ source that holds files as byte arrays, so the executable carries
# them and needs no file access at run time.
# Inputs: SOURCE_DIR (files are named relative to it), FILES (comma-separated), OUTPUT.
string(REPLACE "," ";" files "${FILES}")

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # One line per 32 bytes keeps the generated file readable in a diff.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")
  # The trailing zero keeps the array non-empty for an empty file.
  string(APPEND arrays "const unsigned char file${index}[] = {\n    ${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(file${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from ${FILES} by web/embed_files.cmake; do not edit.
#include \"web/static_files.h\"

#include <array>

namespace sensor {

namespace {

${arrays}
const std::array<EmbeddedFile, ${index}> files{{
${entries}}};

}  // namespace

std::span<const EmbeddedFile> staticFiles() { return files; }

}  // namespace sensor
")

# Rewrite only on change, so an unchanged page does not rebuild the library.
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
