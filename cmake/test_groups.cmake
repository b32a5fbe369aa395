# Registers one test program's tests with ctest, read at test time (ctest
# includes this script for every program, the way it reads the discovery of
# any test program).
#
# Starting and ending a sanitizer-built test program costs about half a second
# of CPU (mapping and poisoning its globals, the leak check at exit), more
# than most of the tests themselves. So the short tests of one suite run in
# one process, in groups of at most PSX_GROUP_MAX, named "Suite.*" (the whole
# rest of the suite) or "Suite.*:N" (its Nth group). A test runs alone in its
# process, under its own name, when it is known to be long (named in
# tools/test-costs.txt: it gains nothing from sharing, and ctest starts it
# first), runs alone or beside a product pair, or is retried when it fails.
#
# Expects: PSX_TEST_SETTINGS (the file that sets these), PSX_TEST_EXE,
# PSX_TEST_WORK, PSX_TEST_LIST (the list variable to fill with the registered
# names), PSX_TEST_LABELS, PSX_TEST_CACHE (the generated registrations, kept
# until the program, the settings or the cost list change), PSX_TEST_COSTS,
# and the name patterns PSX_SERIAL_SUITES, PSX_PAIR_SUITES, PSX_FLAKY_TESTS.
# Every test the program lists is registered exactly once.

set(PSX_GROUP_MAX 12)

if(NOT EXISTS "${PSX_TEST_EXE}")
  add_test(${PSX_TEST_LIST}_NOT_BUILT ${PSX_TEST_LIST}_NOT_BUILT)
  return()
endif()

if(NOT EXISTS "${PSX_TEST_CACHE}" OR
   NOT "${PSX_TEST_CACHE}" IS_NEWER_THAN "${PSX_TEST_EXE}" OR
   NOT "${PSX_TEST_CACHE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}" OR
   NOT "${PSX_TEST_CACHE}" IS_NEWER_THAN "${PSX_TEST_SETTINGS}" OR
   NOT "${PSX_TEST_CACHE}" IS_NEWER_THAN "${PSX_TEST_COSTS}")
  execute_process(COMMAND "${PSX_TEST_EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${PSX_TEST_WORK}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PSX_TEST_EXE} --gtest_list_tests failed (${rc})")
  endif()

  set(long_tests "")
  file(STRINGS "${PSX_TEST_COSTS}" cost_lines REGEX "^[^#]")
  foreach(line IN LISTS cost_lines)
    string(REGEX REPLACE " .*" "" name "${line}")
    list(APPEND long_tests "${name}")
  endforeach()

  # The listing: "Suite." lines, each followed by its tests, indented; a
  # parameter's value follows a "#".
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" listing "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS listing)
    string(REGEX REPLACE " *#.*" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      string(MAKE_C_IDENTIFIER "${suite}" key)
      list(APPEND suites "${suite}")
      set(members_${key} "")
    elseif(line MATCHES "^  (.+)$" AND NOT suite STREQUAL "")
      list(APPEND members_${key} "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()

  set(out "")
  set(names "")
  function(psx_register name filter labels props)
    string(APPEND out
      "add_test([=[${name}]=] [==[${PSX_TEST_EXE}]==] [==[--gtest_filter=${filter}]==] --gtest_also_run_disabled_tests)\n"
      "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${PSX_TEST_WORK}]==] LABELS [==[${labels}]==] ${props})\n")
    list(APPEND names "${name}")
    set(out "${out}" PARENT_SCOPE)
    set(names "${names}" PARENT_SCOPE)
  endfunction()

  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(grouped "")
    foreach(test IN LISTS members_${key})
      set(props "")
      set(labels "${PSX_TEST_LABELS}")
      set(alone FALSE)
      list(FIND long_tests "${test}" at)
      if(at GREATER -1)
        set(alone TRUE)
      endif()
      if(test MATCHES "${PSX_SERIAL_SUITES}")
        set(alone TRUE)
        string(APPEND props " RUN_SERIAL TRUE")
      elseif(test MATCHES "${PSX_PAIR_SUITES}")
        set(alone TRUE)
        string(APPEND props " RESOURCE_GROUPS pair:1")
      endif()
      if(test MATCHES "${PSX_FLAKY_TESTS}")
        set(alone TRUE)
        string(APPEND labels ";flaky")
      endif()
      if(alone)
        # A test skipped on its own is reported as skipped; in a group the
        # skip is in the output and the group passes.
        psx_register("${test}" "${test}" "${labels}"
          "TIMEOUT 600 SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]${props}")
      else()
        list(APPEND grouped "${test}")
      endif()
    endforeach()
    list(LENGTH grouped count)
    if(count EQUAL 0)
      continue()
    endif()
    # Groups of about equal size, none over PSX_GROUP_MAX.
    math(EXPR parts "(${count} + ${PSX_GROUP_MAX} - 1) / ${PSX_GROUP_MAX}")
    math(EXPR size "(${count} + ${parts} - 1) / ${parts}")
    set(part 1)
    set(group "")
    foreach(test IN LISTS grouped)
      list(APPEND group "${test}")
      list(LENGTH group n)
      math(EXPR count "${count} - 1")
      if(n LESS size AND count GREATER 0)
        continue()
      endif()
      string(REPLACE ";" ":" filter "${group}")
      if(parts EQUAL 1)
        set(name "${suite}.*")
      else()
        set(name "${suite}.*:${part}")
      endif()
      math(EXPR timeout "600 + 30 * ${n}")
      psx_register("${name}" "${filter}" "${PSX_TEST_LABELS}" "TIMEOUT ${timeout}")
      math(EXPR part "${part} + 1")
      set(group "")
    endforeach()
  endforeach()
  string(APPEND out "set(${PSX_TEST_LIST} [==[${names}]==])\n")
  file(WRITE "${PSX_TEST_CACHE}" "${out}")
endif()
include("${PSX_TEST_CACHE}")
