# Writes OUTPUT, a C++ source that defines kelloma::kDashboardPage with the bytes of INPUT.
file(READ ${INPUT} content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; edit that file instead.\n"
  "#include <string_view>\n"
  "namespace kelloma {\n"
  "static const char kDashboardBytes[] = {${bytes} 0};\n"
  "extern const std::string_view kDashboardPage(kDashboardBytes, sizeof(kDashboardBytes) - 1);\n"
  "}\n")
