# cmake -DIN=<module.spv> -DOUT=<file.cpp> -DSYM=<name> -P vk_spirv_embed.cmake
# Writes the module as a little-endian word array <name> and its byte size
# <name>_size, for the Vulkan back end's shader-module table.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" nhex)
math(EXPR nbytes "${nhex} / 2")
math(EXPR rem "${nbytes} % 4")
if(NOT rem EQUAL 0 OR nbytes EQUAL 0)
  message(FATAL_ERROR "${IN}: not a SPIR-V module (${nbytes} bytes)")
endif()
# One regular expression per pass: a loop over the words costs seconds of
# CPU per large module, paid in every build folder.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," words "${hex}")
set(w "0x[0-9a-f]+u,")
string(REGEX REPLACE "(${w}${w}${w}${w}${w}${w}${w}${w})" "\\1\n" words "${words}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <stddef.h>\n#include <stdint.h>\n"
  "extern \"C\" {\nextern const uint32_t ${SYM}[];\nextern const size_t ${SYM}_size;\n"
  "const uint32_t ${SYM}[] = {\n${words}};\nconst size_t ${SYM}_size = ${nbytes};\n}\n")
