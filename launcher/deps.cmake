# Launcher: Dear ImGui 1.86 (libimgui-dev) with its SDL2 and OpenGL3 back
# ends compiled from the package's example sources, stb_image for images and
# the system OpenGL library for textures.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PSX_IMGUI REQUIRED IMPORTED_TARGET imgui)
find_package(OpenGL REQUIRED)
set(PSX_IMGUI_BACKENDS /usr/share/doc/libimgui-dev/examples/backends)
# (A library taken from another build folder already holds them.)
if(NOT PSX_PREBUILT_DIR)
  target_sources(psx_launcher PRIVATE ${PSX_IMGUI_BACKENDS}/imgui_impl_sdl.cpp
                                      ${PSX_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp)
endif()
# The package's sources are built as they come: their warnings are not ours.
# Its OpenGL loader fills its 54 entry points through an array declared with
# 53 (the union's other member holds all 54): bounds checks skip that file.
set_source_files_properties(${PSX_IMGUI_BACKENDS}/imgui_impl_sdl.cpp ${PSX_IMGUI_BACKENDS}/imgui_impl_opengl3.cpp
                            PROPERTIES COMPILE_OPTIONS "-w;-fno-sanitize=bounds")
target_include_directories(psx_launcher PUBLIC /usr/include/imgui/backends)
target_link_libraries(psx_launcher PUBLIC PkgConfig::PSX_IMGUI OpenGL::GL)
# stb_image_write encodes the automation screenshots.
target_link_libraries(psx_launcher PUBLIC PkgConfig::PSX_STB)
# The launcher's fonts sit in assets/fonts/ beside the program.
file(GLOB PSX_LAUNCHER_FONTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/fonts/*.ttf)
foreach(font IN LISTS PSX_LAUNCHER_FONTS)
  get_filename_component(font_name ${font} NAME)
  configure_file(${font} ${CMAKE_BINARY_DIR}/assets/fonts/${font_name} COPYONLY)
endforeach()
# Its pictures (drawn by tools/make_launcher_pictures.py) sit in assets/img/.
file(GLOB PSX_LAUNCHER_PICTURES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/assets/img/*.tga
     ${CMAKE_SOURCE_DIR}/assets/img/*.png)
foreach(picture IN LISTS PSX_LAUNCHER_PICTURES)
  get_filename_component(picture_name ${picture} NAME)
  configure_file(${picture} ${CMAKE_BINARY_DIR}/assets/img/${picture_name} COPYONLY)
endforeach()
# The CPU-frame aids run over every pixel of every presented frame: their
# word loops are written to vectorise, which -O2 alone leaves undone here.
set_source_files_properties(${CMAKE_SOURCE_DIR}/launcher/runtime/vantle_runtime_ui.cpp
                            ${CMAKE_SOURCE_DIR}/launcher/runtime/vantle_frame_blend.cpp
                            ${CMAKE_SOURCE_DIR}/launcher/runtime/vantle_flash_guard.cpp PROPERTIES COMPILE_OPTIONS
                                                                                   "-ftree-vectorize")
