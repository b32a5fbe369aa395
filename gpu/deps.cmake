# The OpenGL back end: the context comes from SDL2 (the game window's), the
# 1.x calls from the system OpenGL library.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PSX_SDL2 REQUIRED IMPORTED_TARGET sdl2)
find_package(OpenGL REQUIRED COMPONENTS OpenGL)
target_link_libraries(psx_gpu PUBLIC PkgConfig::PSX_SDL2 OpenGL::GL)
# The Vulkan back end: headers, and its shader modules built from GLSL.
# (A library taken from another build folder already holds the modules.)
if(NOT PSX_PREBUILT_DIR)
  include(${CMAKE_SOURCE_DIR}/gpu/vk_spirv.cmake)
endif()
# The X11 surface module answers libxcb's request-length query for its own
# connection: executables export that one symbol so the Vulkan driver finds it.
target_link_options(psx_gpu INTERFACE "LINKER:--export-dynamic-symbol=xcb_get_maximum_request_length")
# The GP0 executor unpacks a primitive's vertices once for several uses;
# vectorising that unpack goes through the stack and costs more than it saves.
# Its functions, each run for every command of its kind, start on a cache
# line, so that their speed does not swing with where unrelated code ends.
set_source_files_properties(${CMAKE_SOURCE_DIR}/gpu/core/gpu_execute.cpp
                            PROPERTIES COMPILE_OPTIONS "-fno-tree-slp-vectorize;-falign-functions=64")
