# velkor_add_test(NAME <target> SOURCES ... [LIBS ...] [LABELS ...] [CONCURRENCY]
#                 [TIMEOUT <s>] [CASES <part>=<gtest filter> ...])
#   A GoogleTest program, registered with CTest as one test.
#   LABELS: unit (default), integration, gui. CONCURRENCY marks the program for
#   the ThreadSanitizer run (target `concurrency_tests`). CASES: long cases run
#   as CTest entries of their own, <target>.<part>, each with the whole limit,
#   so that on a loaded machine the sum of the program's cases cannot outrun
#   one limit; the entry <target> runs the others.
function(velkor_add_test)
  cmake_parse_arguments(T "CONCURRENCY" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;CASES" ${ARGN})
  if(NOT VELKOR_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} velkor::testing GTest::gmock GTest::gtest GTest::gtest_main
                                          velkor_warnings Threads::Threads)
  # The test sources of one program are compiled as one unit: the test framework's
  # and the toolkit's headers are parsed, and their inline code emitted, once per
  # program instead of once per file (most of a sanitized build's time).
  # A fixture in an unnamed namespace of one file is then seen as if from a header.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_compile_options(${T_NAME} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(T_CONCURRENCY)
    list(APPEND T_LABELS concurrency)
    set_property(GLOBAL APPEND PROPERTY VELKOR_CONCURRENCY_TESTS ${T_NAME})
  endif()
  # One CTest entry per test program: its labels and environment stay exact, and
  # --output-on-failure shows the GoogleTest report of the failing cases.
  set(_entries ${T_NAME})
  set(_apart "")
  foreach(_case IN LISTS T_CASES)
    string(FIND "${_case}" "=" _eq)
    if(_eq LESS 1)
      message(FATAL_ERROR "velkor_add_test(${T_NAME}): CASES entry '${_case}' is not <part>=<filter>")
    endif()
    string(SUBSTRING "${_case}" 0 ${_eq} _part)
    math(EXPR _from "${_eq} + 1")
    string(SUBSTRING "${_case}" ${_from} -1 _filter)
    add_test(NAME ${T_NAME}.${_part} COMMAND ${T_NAME} --gtest_color=no --gtest_filter=${_filter})
    list(APPEND _entries ${T_NAME}.${_part})
    string(APPEND _apart ":${_filter}")
  endforeach()
  if(_apart STREQUAL "")
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  else()
    string(SUBSTRING "${_apart}" 1 -1 _apart)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no --gtest_filter=-${_apart})
  endif()
  set_tests_properties(${_entries} PROPERTIES
    LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=UTC")
  set_property(GLOBAL APPEND PROPERTY VELKOR_ALL_TESTS ${_entries})
  set_property(GLOBAL PROPERTY VELKOR_TEST_ENTRIES_${T_NAME} ${_entries})
endfunction()

# velkor_test_every_program(<target>)
#   A test program that starts every program of the suite, as a user does: it
#   gets each program's path (KIVSERVER="…" and so on), is built after them, and
#   every CTest entry of it (its CASES too) runs with the leak suppressions of
#   the toolkit's libraries.
function(velkor_test_every_program name)
  if(NOT VELKOR_TESTS)
    return()
  endif()
  set(_programs
    KNETMOD_SIM knetmod-sim NXXX_LINE_SIM nxxx-line-sim NXXX_DEVICES nxxx-devices
    NXXX_SERVER nxxx-server OPC_CLIENT opc-client KIVSERVER KivServer
    KIVDEVICEMANAGER KivDeviceManager KIVNXXX_SERVICE_WORK KivNxxxServiceWork
    QUAKELOOM quakeloom QUAKELOOM_EXAMPLE quakeloom-example NXXX_SEARCH nxxx-search
    KNET_PEER knet-peer KDCP_CONVERTER_SIM kdcp-converter-sim SNMP_AGENT_SIM snmp-agent-sim
    KIVSERVER_MONITOR kivserver-monitor)
  list(LENGTH _programs _count)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET _programs ${_i} _macro)
    list(GET _programs ${_j} _target)
    target_compile_definitions(${name} PRIVATE ${_macro}="$<TARGET_FILE:${_target}>")
    add_dependencies(${name} ${_target})
  endforeach()
  get_property(_entries GLOBAL PROPERTY VELKOR_TEST_ENTRIES_${name})
  set_property(TEST ${_entries} APPEND PROPERTY ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/shared/tests/lsan.supp")
endfunction()

# velkor_add_fuzzer(NAME <target> SOURCES ... [LIBS ...])
#   A libFuzzer program, built only with VELKOR_FUZZ (clang). Every fuzzer is
#   listed in fuzzers.txt of the build tree so that `make fuzz-smoke` finds it.
function(velkor_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VELKOR_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} velkor_warnings)
  set_property(GLOBAL APPEND PROPERTY VELKOR_FUZZERS ${F_NAME})
endfunction()

# velkor_add_benchmark(NAME <target> SOURCES ... [LIBS ...])
function(velkor_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark velkor_warnings Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VELKOR_BENCHMARKS ${B_NAME})
endfunction()

function(velkor_finish_aggregate_targets)
  get_property(_conc GLOBAL PROPERTY VELKOR_CONCURRENCY_TESTS)
  add_custom_target(concurrency_tests)
  if(_conc)
    add_dependencies(concurrency_tests ${_conc})
  endif()
  get_property(_fuzz GLOBAL PROPERTY VELKOR_FUZZERS)
  set(_lines "")
  foreach(f IN LISTS _fuzz)
    string(APPEND _lines "$<TARGET_FILE:${f}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${_lines}")
  get_property(_bench GLOBAL PROPERTY VELKOR_BENCHMARKS)
  set(_lines "")
  foreach(b IN LISTS _bench)
    string(APPEND _lines "$<TARGET_FILE:${b}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/benchmarks.txt CONTENT "${_lines}")
endfunction()
