# Host front end: SDL2 (standing in for SDL3, see host/platform/sdl_compat.h).
find_package(PkgConfig REQUIRED)
pkg_check_modules(PSX_SDL2 REQUIRED IMPORTED_TARGET sdl2)
target_link_libraries(psx_host PUBLIC PkgConfig::PSX_SDL2)
# stb_image decodes the window icon and bezel artwork.
pkg_check_modules(PSX_STB REQUIRED IMPORTED_TARGET stb)
target_link_libraries(psx_host PUBLIC PkgConfig::PSX_STB)
# The window icon sits in assets/ beside the program.
configure_file(${CMAKE_SOURCE_DIR}/assets/tarnwheel.png ${CMAKE_BINARY_DIR}/assets/tarnwheel.png
               COPYONLY)
