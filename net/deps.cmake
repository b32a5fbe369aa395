# Network library: TLS streams over OpenSSL (libssl-dev); ICE over libnice
# and GLib, seen only by the ICE agent's source (private).
find_package(OpenSSL REQUIRED)
target_link_libraries(psx_net PUBLIC OpenSSL::SSL OpenSSL::Crypto)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PSX_NICE REQUIRED IMPORTED_TARGET nice)
target_link_libraries(psx_net PRIVATE PkgConfig::PSX_NICE)
