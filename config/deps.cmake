# Configuration files: TOML reading and message formatting.
find_package(toml11 REQUIRED)
find_package(fmt REQUIRED)
target_link_libraries(psx_config PUBLIC toml11::toml11 fmt::fmt)
