# The Vulkan back end's shader modules: each GLSL source under gpu/vk_glsl is
# compiled by glslc to SPIR-V 1.3 (Vulkan 1.1), checked by spirv-val and
# embedded into psx_gpu as a word array named spv_<stem>_<stage>.
find_program(PSX_GLSLC glslc REQUIRED)
find_program(PSX_SPIRV_VAL spirv-val REQUIRED)

set(vk_glsl_sources geo.vert geo.frag geo_tex.vert geo_tex.frag blit.vert blit.frag
    pack.comp overlay.vert overlay.frag)
set(vk_spirv_dir ${CMAKE_BINARY_DIR}/vk_spirv)
file(MAKE_DIRECTORY ${vk_spirv_dir})
set(vk_spirv_cpps)
foreach(src IN LISTS vk_glsl_sources)
  string(REPLACE "." "_" sym "spv_${src}")
  set(in ${CMAKE_SOURCE_DIR}/gpu/vk_glsl/${src})
  set(spv ${vk_spirv_dir}/${src}.spv)
  set(cpp ${vk_spirv_dir}/${sym}.cpp)
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${PSX_GLSLC} --target-env=vulkan1.1 --target-spv=spv1.3 -O -Werror -o ${spv} ${in}
    COMMAND ${PSX_SPIRV_VAL} --target-env vulkan1.1 ${spv}
    COMMAND ${CMAKE_COMMAND} -DIN=${spv} -DOUT=${cpp} -DSYM=${sym}
            -P ${CMAKE_SOURCE_DIR}/gpu/vk_spirv_embed.cmake
    DEPENDS ${in} ${CMAKE_SOURCE_DIR}/gpu/vk_spirv_embed.cmake
    COMMENT "SPIR-V ${src}"
    VERBATIM)
  list(APPEND vk_spirv_cpps ${cpp})
endforeach()
# The textured program once more with its second colour output, for the
# pipelines that blend with a dual-source factor (made only where the device
# offers dual-source blending).
set(dual_spv ${vk_spirv_dir}/geo_tex_dual.frag.spv)
set(dual_cpp ${vk_spirv_dir}/spv_geo_tex_dual_frag.cpp)
add_custom_command(
  OUTPUT ${dual_cpp}
  COMMAND ${PSX_GLSLC} --target-env=vulkan1.1 --target-spv=spv1.3 -O -Werror -DDUAL_SOURCE=1
          -fshader-stage=frag -o ${dual_spv} ${CMAKE_SOURCE_DIR}/gpu/vk_glsl/geo_tex.frag
  COMMAND ${PSX_SPIRV_VAL} --target-env vulkan1.1 ${dual_spv}
  COMMAND ${CMAKE_COMMAND} -DIN=${dual_spv} -DOUT=${dual_cpp} -DSYM=spv_geo_tex_dual_frag
          -P ${CMAKE_SOURCE_DIR}/gpu/vk_spirv_embed.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/gpu/vk_glsl/geo_tex.frag ${CMAKE_SOURCE_DIR}/gpu/vk_spirv_embed.cmake
  COMMENT "SPIR-V geo_tex.frag (dual source)"
  VERBATIM)
list(APPEND vk_spirv_cpps ${dual_cpp})
target_sources(psx_gpu PRIVATE ${vk_spirv_cpps})
