# Disc images: CHD codecs and message formatting.
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PSX_ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(PSX_FLAC REQUIRED IMPORTED_TARGET flac)
target_link_libraries(psx_disc PUBLIC ZLIB::ZLIB LibLZMA::LibLZMA fmt::fmt PkgConfig::PSX_ZSTD PkgConfig::PSX_FLAC)
