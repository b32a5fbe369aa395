# Code shared between threads, each module with the tests of its
# cross-thread use, built alone under ThreadSanitizer:
# tests/tsan/<module>_test.cpp -> tsan_<module> over the sources it names.
find_package(GTest REQUIRED)
set(PSX_TSAN_PROGRAMS audio_trace lobby_client debug_server overlay_capture launcher_setup account)
set(tsan_audio_trace_srcs ${CMAKE_SOURCE_DIR}/devices/audio/audio_trace.cpp ${CMAKE_SOURCE_DIR}/core/util/big_table.cpp)
file(GLOB tsan_lobby_client_parts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/netplay/lobby/psx_lobby_client*.cpp)
set(tsan_lobby_client_srcs ${tsan_lobby_client_parts} ${CMAKE_SOURCE_DIR}/net/lobby/vnet_ws.cpp
    ${CMAKE_SOURCE_DIR}/net/lobby/vnet_tls.cpp ${CMAKE_SOURCE_DIR}/net/platform/vnet_platform.cpp
    ${CMAKE_SOURCE_DIR}/launcher/model/sha1.cpp ${CMAKE_SOURCE_DIR}/disc/psx_sha256.cpp
    ${CMAKE_SOURCE_DIR}/net/link/vnet_lan_beacon.cpp ${CMAKE_SOURCE_DIR}/net/link/vnet_rtt_probe.cpp
    ${CMAKE_SOURCE_DIR}/net/platform/vnet_address.cpp ${CMAKE_SOURCE_DIR}/net/ice/vnet_ice_rtt.cpp
    ${CMAKE_SOURCE_DIR}/net/lobby/vnet_chat_filter.cpp ${CMAKE_SOURCE_DIR}/net/ice/vnet_stun.cpp
    ${CMAKE_SOURCE_DIR}/net/ice/vnet_ice_state.cpp ${CMAKE_SOURCE_DIR}/net/ice/vnet_ice_agent.cpp)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PSX_TSAN_NICE REQUIRED IMPORTED_TARGET nice)
set(tsan_lobby_client_libs OpenSSL::SSL OpenSSL::Crypto PkgConfig::PSX_TSAN_NICE)
set(tsan_account_srcs ${CMAKE_SOURCE_DIR}/net/lobby/vnet_auth.cpp ${CMAKE_SOURCE_DIR}/net/lobby/vnet_tls.cpp
    ${CMAKE_SOURCE_DIR}/net/lobby/vnet_ws.cpp ${CMAKE_SOURCE_DIR}/net/platform/vnet_platform.cpp
    ${CMAKE_SOURCE_DIR}/disc/psx_sha256.cpp ${CMAKE_SOURCE_DIR}/launcher/model/sha1.cpp
    ${CMAKE_SOURCE_DIR}/config/atomic_file.cpp)
set(tsan_account_libs OpenSSL::SSL OpenSSL::Crypto)
set(tsan_debug_server_srcs ${CMAKE_SOURCE_DIR}/debug/debug_server.cpp ${CMAKE_SOURCE_DIR}/debug/debug_request.cpp)
set(tsan_overlay_capture_srcs ${CMAKE_SOURCE_DIR}/runcode/overlay_capture.cpp
    ${CMAKE_SOURCE_DIR}/runcode/overlay_autocapture.cpp ${CMAKE_SOURCE_DIR}/core/util/crc32.cpp
    ${CMAKE_SOURCE_DIR}/core/util/host_time.cpp)
set(tsan_launcher_setup_srcs ${CMAKE_SOURCE_DIR}/launcher/model/launcher_model_setup.cpp
    ${CMAKE_SOURCE_DIR}/launcher/model/launcher_model.cpp ${CMAKE_SOURCE_DIR}/launcher/model/launcher_model_bios.cpp
    ${CMAKE_SOURCE_DIR}/launcher/model/launcher_model_input.cpp ${CMAKE_SOURCE_DIR}/launcher/model/launcher_model_media.cpp
    ${CMAKE_SOURCE_DIR}/launcher/model/launcher_model_password.cpp ${CMAKE_SOURCE_DIR}/launcher/model/launcher_model_profiles.cpp
    ${CMAKE_SOURCE_DIR}/launcher/model/launcher_model_settings.cpp ${CMAKE_SOURCE_DIR}/launcher/model/launcher_model_sidecars.cpp
    ${CMAKE_SOURCE_DIR}/launcher/model/launcher_model_video.cpp ${CMAKE_SOURCE_DIR}/launcher/model/lm_util.cpp
    ${CMAKE_SOURCE_DIR}/config/atomic_file.cpp
    ${CMAKE_SOURCE_DIR}/launcher/model/ips_patch.cpp ${CMAKE_SOURCE_DIR}/launcher/model/crc32.cpp
    ${CMAKE_SOURCE_DIR}/launcher/model/sha1.cpp ${CMAKE_SOURCE_DIR}/launcher/model/memcard_format.cpp
    ${CMAKE_SOURCE_DIR}/disc/psx_sha256.cpp ${CMAKE_SOURCE_DIR}/core/util/crc32.cpp)
foreach(name IN LISTS PSX_TSAN_PROGRAMS)
  psx_unity_program(tsan_${name} srcs ${CMAKE_SOURCE_DIR}/tests/tsan/${name}_test.cpp ${tsan_${name}_srcs})
  add_executable(tsan_${name} ${srcs})
  psx_unity(tsan_${name})
  target_compile_options(tsan_${name} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tsan_${name} PRIVATE -fsanitize=thread)
  target_link_libraries(tsan_${name} PRIVATE GTest::gtest_main Threads::Threads ${tsan_${name}_libs})
endforeach()
add_custom_target(tsan_programs)
foreach(name IN LISTS PSX_TSAN_PROGRAMS)
  add_dependencies(tsan_programs tsan_${name})
endforeach()
