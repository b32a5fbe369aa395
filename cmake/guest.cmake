# Guest images made at build time from the project's own MIPS sources: the
# bundled boot ROM (bootrom/) and the demo disc (demo/), with the demo's
# game.toml. Needs the MIPS cross compiler and xorriso (tools/deps).
find_program(PSX_MIPS_CC mipsel-linux-gnu-gcc)
find_program(PSX_XORRISO xorriso)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

if(NOT PSX_MIPS_CC OR NOT PSX_XORRISO)
  message(WARNING "mipsel-linux-gnu-gcc or xorriso missing: no boot ROM and no demo disc (make deps)")
  return()
endif()

# The bundled open BIOS, where the product looks for it beside itself.
set(PSX_BOOTROM ${CMAKE_BINARY_DIR}/bios/openbios.bin)
file(GLOB bootrom_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bootrom/*.c ${CMAKE_SOURCE_DIR}/bootrom/*.S)
file(GLOB bootrom_hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bootrom/*.h)
add_custom_command(
  OUTPUT ${PSX_BOOTROM}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bios ${CMAKE_BINARY_DIR}/bootrom
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mips/build_rom.py -o ${PSX_BOOTROM}
          --elf ${CMAKE_BINARY_DIR}/bootrom/bootrom.elf --ld ${CMAKE_SOURCE_DIR}/bootrom/bootrom.ld
          ${bootrom_srcs}
  DEPENDS ${bootrom_srcs} ${bootrom_hdrs} ${CMAKE_SOURCE_DIR}/bootrom/bootrom.ld
          ${CMAKE_SOURCE_DIR}/tools/mips/build_rom.py ${CMAKE_SOURCE_DIR}/tools/mips/build.py
  COMMENT "Boot ROM"
  VERBATIM)

# Demo disc: assets, the program, an ISO 9660 image, then CUE/BIN.
set(demo_out ${CMAKE_BINARY_DIR}/demo)
set(demo_root ${demo_out}/root)
set(PSX_DEMO_EXE ${demo_root}/TWDM_000.01)
set(PSX_DEMO_CUE ${demo_out}/demo.cue)
set(PSX_DEMO_TOML ${demo_out}/game.toml)
file(GLOB demo_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/demo/*.c ${CMAKE_SOURCE_DIR}/demo/*.S)
file(GLOB demo_hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/demo/*.h)
add_custom_command(
  OUTPUT ${demo_out}/assets/LEVEL.DAT ${demo_out}/assets/track2.raw ${demo_out}/assets/demo_assets.h
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/make_demo_assets.py ${demo_out}/assets
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_demo_assets.py
  COMMENT "Demo assets"
  VERBATIM)
add_custom_command(
  OUTPUT ${PSX_DEMO_EXE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${demo_root}/DATA
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mips/build.py -O2
          --cflag=-I${demo_out}/assets --psxexe=--stack=0x801FE000
          -o ${PSX_DEMO_EXE} --elf ${demo_out}/demo.elf ${demo_srcs}
  DEPENDS ${demo_srcs} ${demo_hdrs} ${demo_out}/assets/demo_assets.h
          ${CMAKE_SOURCE_DIR}/tools/mips/build.py ${CMAKE_SOURCE_DIR}/tools/psxexe.py
          ${CMAKE_SOURCE_DIR}/tools/mips/start.S ${CMAKE_SOURCE_DIR}/tools/mips/psx.ld
  COMMENT "Demo program"
  VERBATIM)
# The demo's two code overlays, each linked to run at one address above the
# overlay region floor and kept as the bare bytes of its code.
set(demo_overlay_bins)
foreach(ovl ovl_a ovl_b)
  string(TOUPPER ${ovl} ovl_name)
  add_custom_command(
    OUTPUT ${demo_root}/DATA/${ovl_name}.BIN
    COMMAND ${CMAKE_COMMAND} -E make_directory ${demo_root}/DATA
    COMMAND ${PSX_MIPS_CC} -march=r3000 -mabi=32 -mfp32 -msoft-float -mno-abicalls -fno-pic -G0 -ffreestanding
            -nostdlib -fno-builtin -mno-check-zero-division -fno-toplevel-reorder -O2 -Wall -static -no-pie
            -Wl,-Ttext=0x800C0000 -Wl,-e,ovl_main -Wl,--build-id=none -Wl,--no-warn-rwx-segments
            -o ${demo_out}/${ovl}.elf ${CMAKE_SOURCE_DIR}/demo/overlays/${ovl}.c
    COMMAND mipsel-linux-gnu-objcopy -O binary -j .text ${demo_out}/${ovl}.elf ${demo_root}/DATA/${ovl_name}.BIN
    DEPENDS ${CMAKE_SOURCE_DIR}/demo/overlays/${ovl}.c
    COMMENT "Demo overlay ${ovl_name}"
    VERBATIM)
  list(APPEND demo_overlay_bins ${demo_root}/DATA/${ovl_name}.BIN)
endforeach()

add_custom_command(
  OUTPUT ${PSX_DEMO_CUE} ${demo_out}/demo.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${demo_root}/DATA
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/demo/SYSTEM.CNF ${demo_root}/SYSTEM.CNF
  COMMAND ${CMAKE_COMMAND} -E copy ${demo_out}/assets/LEVEL.DAT ${demo_root}/DATA/LEVEL.DAT
  COMMAND ${CMAKE_COMMAND} -E rm -f ${demo_out}/demo.iso
  COMMAND ${PSX_XORRISO} -no_rc -report_about SORRY -outdev ${demo_out}/demo.iso
          -volid TARNWHEEL_DEMO -padding 0 -map ${demo_root} / -commit
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkdisc.py --iso ${demo_out}/demo.iso
          --audio ${demo_out}/assets/track2.raw -o ${PSX_DEMO_CUE}
  DEPENDS ${PSX_DEMO_EXE} ${CMAKE_SOURCE_DIR}/demo/SYSTEM.CNF ${demo_out}/assets/LEVEL.DAT ${demo_overlay_bins}
          ${demo_out}/assets/track2.raw ${CMAKE_SOURCE_DIR}/tools/mkdisc.py
  COMMENT "Demo disc"
  VERBATIM)
file(RELATIVE_PATH DEMO_EXE_REL ${CMAKE_SOURCE_DIR} ${PSX_DEMO_EXE})
file(RELATIVE_PATH DEMO_CUE_REL ${CMAKE_SOURCE_DIR} ${PSX_DEMO_CUE})
# The code generator writes the product's sources for the demo into this
# build folder (a folder outside the project root falls back to the
# generator's default).
set(PSX_DEMO_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
file(RELATIVE_PATH DEMO_GEN_REL ${CMAKE_SOURCE_DIR} ${PSX_DEMO_GEN_DIR})
set(PSX_BUILD_IN_ROOT ON)
if(DEMO_GEN_REL MATCHES "^\\.\\.")
  set(PSX_BUILD_IN_ROOT OFF)
  set(DEMO_GEN_REL generated)
  set(PSX_DEMO_GEN_DIR ${CMAKE_SOURCE_DIR}/generated)
endif()
# The [widescreen] table names code sites: their addresses and words come
# from the built program.
find_program(PSX_MIPS_NM mipsel-linux-gnu-nm REQUIRED)
configure_file(${CMAKE_SOURCE_DIR}/demo/game.toml.in ${demo_out}/game.toml.cfg @ONLY)
add_custom_command(
  OUTPUT ${PSX_DEMO_TOML}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/demo_game_toml.py --elf ${demo_out}/demo.elf
          --nm ${PSX_MIPS_NM} -i ${demo_out}/game.toml.cfg -o ${PSX_DEMO_TOML}
  DEPENDS ${PSX_DEMO_EXE} ${demo_out}/game.toml.cfg ${CMAKE_SOURCE_DIR}/tools/demo_game_toml.py
  COMMENT "Demo game.toml"
  VERBATIM)

add_custom_target(guest_images ALL DEPENDS ${PSX_BOOTROM} ${PSX_DEMO_CUE} ${PSX_DEMO_TOML})
set(PSX_GUEST_IMAGES ON)
