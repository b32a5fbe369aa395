# fuzz/<name>.cpp -> fuzz_<name>, a libFuzzer target; seeds in fuzz/corpus/<name>/
# The fuzz build folder makes the targets and only what they link: not the
# program, the stand-in, the guest images or the overlay toolchain.
foreach(t tarnwheel psx_main psx_standin guest_images overlay_toolchain)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endforeach()
file(GLOB fuzz_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
add_custom_target(fuzz_targets)
foreach(src IN LISTS fuzz_srcs)
  get_filename_component(name ${src} NAME_WE)
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE psx_all)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets fuzz_${name})
endforeach()

# The device-section targets hand RAM words to the GPU through DMA; they pass
# through a filter of the target's own.
foreach(name dma_section cdrom_section spu_section sio_section)
  if(TARGET fuzz_${name})
    target_link_options(fuzz_${name} PRIVATE -Wl,--wrap=gpu_write_gp0)
  endif()
endforeach()
