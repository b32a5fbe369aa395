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
