find_package(benchmark REQUIRED)
find_package(ZLIB REQUIRED)  # reference implementations in comparisons
# bench/<name>.cpp -> bench_<name>
file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(src IN LISTS bench_srcs)
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE psx_all benchmark::benchmark_main ZLIB::ZLIB)
endforeach()

# The overlay dispatch benchmark builds its library from the test fixture.
if(TARGET bench_overlay_dispatch)
  target_compile_definitions(bench_overlay_dispatch PRIVATE TARNWHEEL_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

# The demo overlays' road: the demo's overlay files, the overlay toolchain
# and the stand-in's dispatch.
if(TARGET bench_overlay_road)
  target_link_libraries(bench_overlay_road PRIVATE psx_standin)
  target_compile_definitions(bench_overlay_road PRIVATE TW_BENCH_BINARY_DIR="${CMAKE_BINARY_DIR}"
                             TW_BENCH_DEMO_DIR="${CMAKE_BINARY_DIR}/demo" TW_BOOTROM="${PSX_BOOTROM}"
                             TW_DEMO_CUE="${PSX_DEMO_CUE}")
  add_dependencies(bench_overlay_road overlay_toolchain)
  if(PSX_GUEST_IMAGES)
    add_dependencies(bench_overlay_road guest_images)
  else()
    set_target_properties(bench_overlay_road PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()

# The display-list walk is measured against a GPU whose ports return at once.
if(TARGET bench_dma)
  target_link_options(bench_dma PRIVATE -Wl,--wrap=gpu_write_gp0 -Wl,--wrap=gpu_set_gp0_source)
endif()

# The Vulkan present's peer puts the same bytes to the X server itself.
if(TARGET bench_vk_draw)
  find_package(X11 REQUIRED)
  target_link_libraries(bench_vk_draw PRIVATE X11::X11)
endif()

# The benchmarks on the demo disc need the guest images and the stand-in;
# without the images they are left out of the build. Extra arguments are
# link options.
function(tw_demo_bench name)
  if(NOT TARGET bench_${name})
    return()
  endif()
  if(PSX_GUEST_IMAGES)
    add_dependencies(bench_${name} guest_images)
    target_link_libraries(bench_${name} PRIVATE psx_standin)
    target_compile_definitions(bench_${name} PRIVATE TW_BOOTROM="${PSX_BOOTROM}" TW_DEMO_CUE="${PSX_DEMO_CUE}")
    if(ARGN)
      target_link_options(bench_${name} PRIVATE ${ARGN})
    endif()
  else()
    set_target_properties(bench_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# The demo disc run.
tw_demo_bench(standin_demo)
# The demo's per-frame machine digests, recorded or compared: the machine's
# per-frame hook and the devices' interrupt requests pass through it.
tw_demo_bench(demo_digests -Wl,--wrap=gpu_set_vblank_callback -Wl,--wrap=psx_irq_raise)
# The savestate benchmark on the demo disc too: a served load comes back from
# the scheduler's resume to the benchmark.
tw_demo_bench(savestate_demo -Wl,--wrap=psx_scheduler_resume_at)
# The demo's frame times around its memory-card save: the machine's
# per-frame hook and the card's sector writes pass through it.
tw_demo_bench(card_save_demo -Wl,--wrap=gpu_set_vblank_callback -Wl,--wrap=memcard_commit_sector)
# The self-check's digest set on the demo disc too.
tw_demo_bench(selfcheck_diag)
# Netplay's per-tick digests on the demo disc too.
tw_demo_bench(netplay_driver)
# Rollback's snapshots and reconciliation on the demo disc too; the ring as
# a match fills it is saved into from the machine's per-frame hook.
tw_demo_bench(netplay_rb -Wl,--wrap=gpu_set_vblank_callback)
# An episode re-simulated through the rollback core on the demo disc: the
# benchmark steps the episode from the machine's per-frame hook, times the
# SPU's sample rendering done inside the core's steps and leaves those
# samples out of the machine's own frame render.
tw_demo_bench(netplay_rb_replay -Wl,--wrap=gpu_set_vblank_callback -Wl,--wrap=spu_render)
# A live realign onto a ring snapshot of the demo disc.
tw_demo_bench(netplay_rb_realign)

# The interpreter's real-program mix: the interpreter tests' guest programs
# built for the R3000 at build time (flat images loaded at 0x80010000).
find_program(PSX_BENCH_MIPS_CC mipsel-linux-gnu-gcc)
find_program(PSX_BENCH_MIPS_OBJCOPY mipsel-linux-gnu-objcopy)
if(TARGET bench_dirty_ram_dispatch AND PSX_BENCH_MIPS_CC AND PSX_BENCH_MIPS_OBJCOPY)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(guest_bins)
  foreach(prog sort crc sieve memory)
    set(src ${CMAKE_SOURCE_DIR}/tests/guest/interp_${prog}.c)
    set(out ${CMAKE_BINARY_DIR}/bench_guest/interp_${prog})
    add_custom_command(
      OUTPUT ${out}.bin
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bench_guest
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mips/build.py -O2 -o ${out}.exe --elf ${out}.elf ${src}
      COMMAND ${PSX_BENCH_MIPS_OBJCOPY} -O binary --remove-section=.bss ${out}.elf ${out}.bin
      DEPENDS ${src} ${CMAKE_SOURCE_DIR}/tools/mips/build.py ${CMAKE_SOURCE_DIR}/tools/mips/start.S
              ${CMAKE_SOURCE_DIR}/tools/mips/psx.ld
      COMMENT "Benchmark guest program ${prog}"
      VERBATIM)
    list(APPEND guest_bins ${out}.bin)
  endforeach()
  add_custom_target(bench_guest_programs DEPENDS ${guest_bins})
  add_dependencies(bench_dirty_ram_dispatch bench_guest_programs)
  target_compile_definitions(bench_dirty_ram_dispatch PRIVATE TW_BENCH_GUEST_DIR="${CMAKE_BINARY_DIR}/bench_guest")
endif()

# The benchmark programs `make bench` runs, one path a line: the runner reads
# this list instead of guessing from what else lies in the build folder
# (bench_guest/ holds guest programs, not benchmarks).
set(bench_program_list "")
foreach(src IN LISTS bench_srcs)
  get_filename_component(name ${src} NAME_WE)
  get_target_property(excluded bench_${name} EXCLUDE_FROM_ALL)
  if(NOT excluded)
    string(APPEND bench_program_list "$<TARGET_FILE:bench_${name}>\n")
  endif()
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench_programs.txt CONTENT "${bench_program_list}")
