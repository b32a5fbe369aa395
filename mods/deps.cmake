# Mod packages: manifests and the selection file are TOML.
find_package(toml11 REQUIRED)
target_link_libraries(psx_mods PUBLIC toml11::toml11)
