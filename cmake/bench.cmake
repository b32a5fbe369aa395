find_package(benchmark REQUIRED)
find_package(ZLIB REQUIRED)  # reference implementations in comparisons
# bench/<name>.cpp -> bench_<name>
file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(src IN LISTS bench_srcs)
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE psx_all benchmark::benchmark_main ZLIB::ZLIB)
endforeach()

# The display-list walk is measured against a GPU whose ports return at once.
if(TARGET bench_dma)
  target_link_options(bench_dma PRIVATE -Wl,--wrap=gpu_write_gp0 -Wl,--wrap=gpu_set_gp0_source)
endif()

# The demo disc run needs the guest images and the stand-in.
if(TARGET bench_standin_demo)
  if(PSX_GUEST_IMAGES)
    add_dependencies(bench_standin_demo guest_images)
    target_link_libraries(bench_standin_demo PRIVATE psx_standin)
    target_compile_definitions(bench_standin_demo PRIVATE TW_BOOTROM="${PSX_BOOTROM}" TW_DEMO_CUE="${PSX_DEMO_CUE}")
  else()
    set_target_properties(bench_standin_demo PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()
