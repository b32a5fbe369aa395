# Diagnostics: the run report names the build by its short source revision.
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE psx_build_revision OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE psx_build_revision_rc)
if(NOT psx_build_revision_rc EQUAL 0 OR psx_build_revision STREQUAL "")
  set(psx_build_revision "unknown")
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/debug/crash_trace.cpp PROPERTIES
                            COMPILE_DEFINITIONS PSX_BUILD_REVISION="${psx_build_revision}")
