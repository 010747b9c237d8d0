# cmake -DROOT=<folder> -DOUTPUT=<file.cpp> -P embed_assets.cmake
# Writes every file under ROOT as a byte array and a map from its relative path
# to a view of those bytes. Byte arrays (not string literals) keep any content
# legal C++ and free of compiler limits on literal length.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Break the lines so that editors and compilers see reasonable lengths.
    string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  endif()
  string(APPEND arrays "const unsigned char k${index}[] = {\n${bytes}\n};\n")
  string(REPLACE "\\" "\\\\" key "${rel}")
  string(REPLACE "\"" "\\\"" key "${key}")
  string(APPEND entries "      {\"${key}\", std::string_view(reinterpret_cast<const char*>(k${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from the page files by embed_assets.cmake; do not edit.
#include \"gui/assets.h\"

namespace tavik::gui {
namespace {
${arrays}}  // namespace

const std::map<std::string, std::string_view>& assets() {
  static const std::map<std::string, std::string_view> files{
${entries}  };
  return files;
}

}  // namespace tavik::gui
")
file(WRITE "${OUTPUT}" "${text}")
