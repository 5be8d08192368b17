# Writes OUTPUT, a C++ source that defines kelloma::kDashboardPage: the bytes of the page HTML with
# its one external script tag replaced by the text of SCRIPT inside an inline <script> element.
# Inlining keeps the page a single response under the page's own headers, while both files stay
# real files an editor and a browser opened on src/admin/ understand.
set(marker "<script src=\"dashboard.js\"></script>")

file(READ ${HTML} page)
file(READ ${SCRIPT} script)

string(FIND "${page}" "${marker}" first)
string(FIND "${page}" "${marker}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "${HTML} must hold exactly one ${marker}")
endif()
# An end tag inside the script would end the inline element early.
string(TOLOWER "${script}" lowered)
string(FIND "${lowered}" "</script" end_tag)
if(NOT end_tag EQUAL -1)
  message(FATAL_ERROR "${SCRIPT} must not contain </script: write it as <\\/script")
endif()

string(REPLACE "${marker}" "<script>\n${script}</script>" page "${page}")
string(HEX "${page}" content)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT}
  "// Generated from ${HTML} and ${SCRIPT}; edit those files instead.\n"
  "#include <string_view>\n"
  "namespace kelloma {\n"
  "static const char kDashboardBytes[] = {${bytes} 0};\n"
  "extern const std::string_view kDashboardPage(kDashboardBytes, sizeof(kDashboardBytes) - 1);\n"
  "}\n")
