# Writes OUT, a C++ file holding the bytes of each file in FILES (a
# comma-separated list of paths under DIR) for web::EmbeddedFile. Run at build
# time (cmake -P), so an edit to a page's CSS, script or template is in the
# next build without a configure.
string(REPLACE "," ";" FILES "${FILES}")
set(body "// Generated from web/static and web/templates by web/embed.cmake; do not edit.\n#include \"web/embedded.h\"\n\nnamespace web {\nnamespace {\n")
set(table "")
set(i 0)
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(LENGTH "${hex}" n)
  string(APPEND body "const unsigned char k${i}[] = {${hex}0};\n")
  file(SIZE "${DIR}/${name}" size)
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(k${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<EmbeddedFile>& EmbeddedFiles() {\n  static const std::vector<EmbeddedFile> files = {\n${table}  };\n  return files;\n}\n\n}  // namespace web\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
