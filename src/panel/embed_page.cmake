# Turns page/index.html into a C++ source holding it as one string, so the
# executable needs no files beside it. The table of known printer codes
# (CODES) takes the place of its marker in the page's script, so that the
# page stays one document and the table one file that is easy to extend.
set(marker "/*known_codes.json*/{}")
file(READ "${INPUT}" page)
file(READ "${CODES}" codes)
string(FIND "${page}" "${marker}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${INPUT} lacks the marker ${marker}")
endif()
# Inside a script element "</" could end the script early.
string(FIND "${codes}" "</" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "${CODES} must not hold \"</\"")
endif()
string(STRIP "${codes}" codes)
string(REPLACE "${marker}" "${codes}" page "${page}")
string(HEX "${page}" content)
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
