# cmake -DINPUT=<public_suffix_list.dat> -DOUTPUT=<file.cpp> -P embed_suffix_list.cmake
# Writes the list as a byte array behind public_suffix_list_text()
# (altls/pins/publicsuffix.h). A byte array, not a string literal, keeps any
# content legal C++ and clear of compiler limits on literal length.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT} by embed_suffix_list.cmake; do not edit.
#include \"altls/pins/publicsuffix.h\"

namespace tavik::altls::pins {
namespace {
const unsigned char kSuffixListBytes[] = {
${bytes}0};
}  // namespace

std::string_view public_suffix_list_text() {
  return std::string_view(reinterpret_cast<const char*>(kSuffixListBytes), ${size});
}

}  // namespace tavik::altls::pins
")
