# Network library: TLS streams over OpenSSL (libssl-dev).
find_package(OpenSSL REQUIRED)
target_link_libraries(psx_net PUBLIC OpenSSL::SSL OpenSSL::Crypto)
