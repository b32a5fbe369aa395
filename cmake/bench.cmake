find_package(benchmark REQUIRED)
find_package(ZLIB REQUIRED)  # reference implementations in comparisons
# bench/<name>.cpp -> bench_<name>
file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(src IN LISTS bench_srcs)
  get_filename_component(name ${src} NAME_WE)
  add_executable(bench_${name} ${src})
  target_link_libraries(bench_${name} PRIVATE psx_all benchmark::benchmark_main ZLIB::ZLIB)
endforeach()
