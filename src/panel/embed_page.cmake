# Turns page/index.html into a C++ source holding it as one string, so the
# executable needs no files beside it.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUTPUT}"
  "#include \"panel/page.h\"\n"
  "namespace vigla {\n"
  "namespace {\n"
  "constexpr char kBytes[] = {${bytes} 0};\n"
  "}  // namespace\n"
  "const std::string_view kPanelPage(kBytes, ${byte_count});\n"
  "}  // namespace vigla\n")
