# The product for the demo disc as the code generator's road makes it, built
# in this tree from its own libraries (no second build tree): `generate`
# writes the BIOS backend registry and the game dispatch file, and the
# product links them with the program's entry and the stand-in.
#   tarnwheel_demo             the bundled boot ROM (bios/openbios.bin beside it)
#   tarnwheel_demo_probe       the same, with an observer that ends the run after
#                              a number of frames and reports what it saw, and
#                              scripts pads, saves and loads, pokes and a fatal
#                              error (tests/standin/product/probe.cpp)
#   tarnwheel_demo_playerbios  made for a player's BIOS file: the boot ROM's
#                              bytes under the name PLAYERBIOS.BIN
# Included by tests.cmake once test_standin_slow and the guest images exist.

set(tw_cli ${CMAKE_SOURCE_DIR}/tarnwheel/tarnwheel_cli.py)
set(tw_marker TWDM_000.01_dispatch.c)
set(tw_rom_deps ${bootrom_srcs} ${bootrom_hdrs} ${CMAKE_SOURCE_DIR}/bootrom/bootrom.ld
    ${CMAKE_SOURCE_DIR}/tools/mips/build_rom.py ${CMAKE_SOURCE_DIR}/tools/mips/build.py)

if(NOT PSX_BUILD_IN_ROOT)
  message(STATUS "Build folder outside the project root: no demo product for the tests")
  return()
endif()

# The bundled boot ROM: generate builds the ROM from bootrom/ and describes it.
set(tw_bundled_srcs ${PSX_DEMO_GEN_DIR}/bios_registry.c ${PSX_DEMO_GEN_DIR}/${tw_marker})
add_custom_command(
  OUTPUT ${tw_bundled_srcs}
  COMMAND ${Python3_EXECUTABLE} ${tw_cli} generate --project-root ${CMAKE_SOURCE_DIR}
          --config ${PSX_DEMO_TOML} --disc ${PSX_DEMO_CUE} --gen-marker ${tw_marker}
  DEPENDS ${tw_cli} ${PSX_DEMO_CUE} ${PSX_DEMO_TOML} ${tw_rom_deps}
  COMMENT "Generate: demo disc with the bundled boot ROM"
  VERBATIM)

# A player's BIOS file.
set(tw_player_bios ${CMAKE_BINARY_DIR}/product/PLAYERBIOS.BIN)
set(tw_player_gen ${CMAKE_BINARY_DIR}/generated-playerbios)
set(tw_player_toml ${CMAKE_BINARY_DIR}/product/playerbios.toml)
file(RELATIVE_PATH DEMO_GEN_REL ${CMAKE_SOURCE_DIR} ${tw_player_gen})
configure_file(${CMAKE_SOURCE_DIR}/demo/game.toml.in ${tw_player_toml}.cfg @ONLY)
add_custom_command(
  OUTPUT ${tw_player_toml}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/demo_game_toml.py --elf ${CMAKE_BINARY_DIR}/demo/demo.elf
          --nm ${PSX_MIPS_NM} -i ${tw_player_toml}.cfg -o ${tw_player_toml}
  DEPENDS ${PSX_DEMO_EXE} ${tw_player_toml}.cfg ${CMAKE_SOURCE_DIR}/tools/demo_game_toml.py
  VERBATIM)
set(tw_player_srcs ${tw_player_gen}/bios_registry.c ${tw_player_gen}/${tw_marker})
add_custom_command(
  OUTPUT ${tw_player_bios}
  COMMAND ${CMAKE_COMMAND} -E copy ${PSX_BOOTROM} ${tw_player_bios}
  DEPENDS ${PSX_BOOTROM}
  VERBATIM)
add_custom_command(
  OUTPUT ${tw_player_srcs}
  COMMAND ${Python3_EXECUTABLE} ${tw_cli} generate --project-root ${CMAKE_SOURCE_DIR}
          --config ${tw_player_toml} --disc ${PSX_DEMO_CUE} --bios ${tw_player_bios}
          --gen-marker ${tw_marker}
  DEPENDS ${tw_cli} ${PSX_DEMO_CUE} ${tw_player_toml} ${tw_player_bios}
  COMMENT "Generate: demo disc with a player's BIOS file"
  VERBATIM)

# The bundled boot ROM's generated sources, compiled once for the two
# products made from them.
add_library(tw_demo_bundled OBJECT ${tw_bundled_srcs})
target_link_libraries(tw_demo_bundled PRIVATE psx_standin)
psx_add_product(tarnwheel_demo)
target_link_libraries(tarnwheel_demo PRIVATE tw_demo_bundled)
psx_add_product(tarnwheel_demo_playerbios ${tw_player_srcs})
psx_add_product(tarnwheel_demo_probe ${CMAKE_SOURCE_DIR}/tests/standin/product/probe.cpp)
target_link_libraries(tarnwheel_demo_probe PRIVATE tw_demo_bundled)
target_link_options(tarnwheel_demo_probe PRIVATE -Wl,--wrap=sdl_vblank_present
                    -Wl,--wrap=spu_render -Wl,--wrap=psx_scheduler_run -Wl,--wrap=psx_check_interrupts
                    -Wl,--wrap=psx_dispatch -Wl,--wrap=savestate_poll
                    -Wl,--wrap=psx_frontend_on_savestate_loaded -Wl,--wrap=sio_set_pad_state_slot
                    -Wl,--wrap=psx_netplay_stage_local -Wl,--wrap=psx_netplay_load_stall_timeout_ms
                    -Wl,--wrap=psx_frontend_on_rb_snap_loaded -Wl,--wrap=_Z21vnet_rb_begin_episodeP12VNetRollbackPK19VNetRollbackEpisode
                    -Wl,--wrap=_Z25vnet_session_send_rb_syncP11VNetSessionjjjjhhh)

set(tw_product_defs
    TW_PRODUCT_DIR="${CMAKE_BINARY_DIR}" TW_DEMO_TOML="${PSX_DEMO_TOML}"
    TW_PLAYER_BIOS="${tw_player_bios}")
add_dependencies(test_standin_slow tarnwheel_demo tarnwheel_demo_probe tarnwheel_demo_playerbios overlay_toolchain)
target_compile_definitions(test_standin_slow PRIVATE ${tw_product_defs})

# The product in a window on the X server, with a key held on its keyboard
# (alone, and with a netplay peer beside it); each runs for seconds.
file(GLOB tw_window_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/standin/window/*.cpp)
if(tw_window_srcs)
  psx_add_test_program(test_standin_window "standin;window" ${tw_window_srcs})
  add_dependencies(test_standin_window tarnwheel_demo_probe guest_images)
  target_compile_definitions(test_standin_window PRIVATE ${tw_product_defs} TW_DEMO_CUE="${PSX_DEMO_CUE}")
endif()

# The debug tests end the demo product from outside (signals) and read its
# run report.
if(TARGET test_debug_slow)
  add_dependencies(test_debug_slow tarnwheel_demo tarnwheel_demo_probe guest_images)
  target_compile_definitions(test_debug_slow PRIVATE ${tw_product_defs} TW_DEMO_CUE="${PSX_DEMO_CUE}")
endif()
