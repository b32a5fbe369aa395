# Launcher: Dear ImGui 1.86 (libimgui-dev) with its SDL2 and OpenGL3 back
# ends compiled from the package's example sources, stb_image for images and
# the system OpenGL library for textures.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PSX_IMGUI REQUIRED IMPORTED_TARGET imgui)
find_package(OpenGL REQUIRED)
set(PSX_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
target_sources(psx_launcher PRIVATE ${PSX_IMGUI_BACKENDS}/imgui_impl_sdl.cpp
                                    ${PSX_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp)
# The package's sources are built as they come: their warnings are not ours.
# The package's OpenGL loader fills its 54 entry points through a 53-entry
# array view of a union that holds all 54: in bounds of the union, but the
# bounds check stops on it.
set_source_files_properties(${PSX_IMGUI_BACKENDS}/imgui_impl_sdl.cpp PROPERTIES COMPILE_OPTIONS "-w")
set_source_files_properties(${PSX_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp PROPERTIES COMPILE_OPTIONS
                                                                                   "-w;-fno-sanitize=bounds")
target_include_directories(psx_launcher PUBLIC /usr/include/imgui/backends)
target_link_libraries(psx_launcher PUBLIC PkgConfig::PSX_IMGUI OpenGL::GL)
# The CPU-frame aids run over every pixel of every presented frame: their
# word loops are written to vectorise, which -O2 alone leaves undone here.
set_source_files_properties(${CMAKE_SOURCE_DIR}/launcher/vantle_runtime_ui.cpp
                            ${CMAKE_SOURCE_DIR}/launcher/vantle_frame_blend.cpp
                            ${CMAKE_SOURCE_DIR}/launcher/vantle_flash_guard.cpp PROPERTIES COMPILE_OPTIONS
                                                                                   "-ftree-vectorize")
