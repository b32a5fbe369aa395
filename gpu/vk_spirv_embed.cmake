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
set(words "")
set(i 0)
while(i LESS nhex)
  string(SUBSTRING "${hex}" ${i} 8 w)
  string(SUBSTRING "${w}" 0 2 b0)
  string(SUBSTRING "${w}" 2 2 b1)
  string(SUBSTRING "${w}" 4 2 b2)
  string(SUBSTRING "${w}" 6 2 b3)
  string(APPEND words "0x${b3}${b2}${b1}${b0}u,")
  math(EXPR i "${i} + 8")
  math(EXPR col "(${i} / 8) % 8")
  if(col EQUAL 0)
    string(APPEND words "\n")
  endif()
endwhile()
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <stddef.h>\n#include <stdint.h>\n"
  "extern \"C\" {\nextern const uint32_t ${SYM}[];\nextern const size_t ${SYM}_size;\n"
  "const uint32_t ${SYM}[] = {\n${words}};\nconst size_t ${SYM}_size = ${nbytes};\n}\n")
