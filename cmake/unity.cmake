# Unity builds: a target's sources compile a batch at a time, one unit
# including several, so the headers they share (GoogleTest, the standard
# library, the libraries' own) are read once per batch instead of once per
# source. The test programs (PSX_UNITY_TESTS) and the libraries
# (PSX_UNITY_LIBS) each have their switch; the optimised build keeps both
# off, so it still compiles every source on its own.
option(PSX_UNITY_TESTS "Compile the test programs in unity batches" OFF)
option(PSX_UNITY_LIBS "Compile the libraries in unity batches" OFF)
set(PSX_UNITY_BATCH 8 CACHE STRING "Most sources in one unity batch")
# Library sources whose own objects other programs link by name (the test
# peers in cmake/tests.cmake pick them out of the libraries): each compiles
# alone.
set(PSX_UNITY_ALONE "/disc/psx_sha256[.]cpp$" "/launcher/model/sha1[.]cpp$" "/config/atomic_file[.]cpp$"
    "/netplay/lobby/psx_lobby_client[_a-z]*[.]cpp$")

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Which sources may share a unit is read from the sources themselves
# (tools/unity_batches.py): two sources meet only when neither declares at
# namespace scope, or defines as a macro, a name the other declares or
# mentions; a source defining a function that a link wraps (WRAPPED) or
# matching an ALONE pattern compiles alone, as do the rest. The batches are
# worked out again whenever one of the sources changes. A batch's unit
# includes its sources by their path in the checkout, so the compiler cache
# serves it to another clone too. Sets <out_var> to the sources to compile:
# those compiled alone, then the batches' units.
#   psx_unity_sources(<target> <out_var> SOURCES <src>... [ALONE <regex>...] [WRAPPED <symbol>...])
function(psx_unity_sources target out_var)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;ALONE;WRAPPED")
  set(alone_args)
  foreach(re IN LISTS arg_ALONE)
    list(APPEND alone_args --alone ${re})
  endforeach()
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/unity_batches.py --batch ${PSX_UNITY_BATCH}
            ${alone_args} --wrapped ${arg_WRAPPED} -- ${arg_SOURCES}
    OUTPUT_VARIABLE lines RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tools/unity_batches.py failed for ${target}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_SOURCES} ${CMAKE_SOURCE_DIR}/tools/unity_batches.py)
  string(REPLACE "\n" ";" lines "${lines}")
  set(out)
  set(units)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([0-9]*)\t(.+)$")
      set(src ${CMAKE_MATCH_2})
      if(CMAKE_MATCH_1)
        set(unit ${CMAKE_BINARY_DIR}/unity/${target}_${CMAKE_MATCH_1}.cpp)
        if(NOT unit IN_LIST units)
          list(APPEND units ${unit})
          set(text_${CMAKE_MATCH_1} "// One unit of ${target}'s unity build (cmake/unity.cmake).\n")
        endif()
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
        string(APPEND text_${CMAKE_MATCH_1} "#include \"${rel}\"\n")
      else()
        list(APPEND out ${src})
      endif()
    endif()
  endforeach()
  foreach(unit IN LISTS units)
    string(REGEX REPLACE ".*_([0-9]+)\\.cpp$" "\\1" k ${unit})
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text_${k}}" @ONLY)
  endforeach()
  set(${out_var} ${out} ${units} PARENT_SCOPE)
endfunction()

# The flags of a target that compiles unity units, once its sources are set.
function(psx_unity target)
  get_target_property(srcs ${target} SOURCES)
  list(FILTER srcs INCLUDE REGEX "/unity/${target}_[0-9]+[.]cpp$")
  if(srcs)
    # A type in an unnamed namespace stays its file's own in a batch: the
    # batch includes each source as it would compile alone.
    target_compile_options(${target} PRIVATE
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  endif()
endfunction()

# A program's C++ sources in unity batches when PSX_UNITY_TESTS is on; sets
# <out_var> to the sources to compile.
function(psx_unity_program target out_var)
  set(srcs ${ARGN})
  if(NOT PSX_UNITY_TESTS)
    set(${out_var} ${srcs} PARENT_SCOPE)
    return()
  endif()
  set(cxx ${srcs})
  list(FILTER cxx INCLUDE REGEX "\\.cpp$")
  set(other ${srcs})
  list(FILTER other EXCLUDE REGEX "\\.cpp$")
  psx_unity_sources(${target} units SOURCES ${cxx})
  set(${out_var} ${units} ${other} PARENT_SCOPE)
endfunction()

# The libraries in unity batches when PSX_UNITY_LIBS is on. Called once every
# target is declared: a source that defines a function some target's link
# wraps (-Wl,--wrap=NAME) compiles alone. So do the sources that are not
# plain checkout C++ sources: C sources, generated ones, and those with flags
# of their own.
function(psx_unity_libraries)
  if(NOT PSX_UNITY_LIBS)
    return()
  endif()
  set(wrapped)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(opts ${t} LINK_OPTIONS)
    get_target_property(iopts ${t} INTERFACE_LINK_OPTIONS)
    string(REGEX MATCHALL "--wrap=[A-Za-z_0-9]+" found "${opts};${iopts}")
    list(TRANSFORM found REPLACE "^--wrap=" "")
    list(APPEND wrapped ${found})
  endforeach()
  list(REMOVE_DUPLICATES wrapped)
  foreach(lib IN LISTS ARGN)
    get_target_property(srcs ${lib} SOURCES)
    set(plain)
    set(kept)
    foreach(src IN LISTS srcs)
      get_source_file_property(opts ${src} COMPILE_OPTIONS)
      get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
      get_source_file_property(flags ${src} COMPILE_FLAGS)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${src} in_checkout)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${src} in_build)
      if(src MATCHES "\\.cpp$" AND in_checkout AND NOT in_build AND NOT opts AND NOT defs AND NOT flags)
        list(APPEND plain ${src})
      else()
        list(APPEND kept ${src})
      endif()
    endforeach()
    if(plain)
      psx_unity_sources(${lib} compiled SOURCES ${plain} ALONE ${PSX_UNITY_ALONE} WRAPPED ${wrapped})
      set_property(TARGET ${lib} PROPERTY SOURCES ${compiled} ${kept})
      psx_unity(${lib})
    endif()
  endforeach()
endfunction()
