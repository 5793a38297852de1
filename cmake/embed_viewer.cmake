# Script mode: writes OUTPUT, a C++ source defining velk::html_tool::VIEWER_PAGE as the bytes
# of INPUT (the viewer page), for velk-html.
file(READ ${INPUT} bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from viewer/index.html by cmake/embed_viewer.cmake; do not edit.\n"
  "#include <string_view>\n"
  "namespace velk::html_tool {\n"
  "namespace { const unsigned char PAGE[] = {\n${bytes}0};\n}\n"
  "extern const std::string_view VIEWER_PAGE;\n"
  "const std::string_view VIEWER_PAGE(reinterpret_cast<const char*>(PAGE), ${size});\n"
  "}  // namespace velk::html_tool\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
