# Host front end: SDL2 (standing in for SDL3, see host/sdl_compat.h).
find_package(PkgConfig REQUIRED)
pkg_check_modules(PSX_SDL2 REQUIRED IMPORTED_TARGET sdl2)
target_link_libraries(psx_host PUBLIC PkgConfig::PSX_SDL2)
