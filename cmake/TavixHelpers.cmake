# Sources of a library are taken from its folders, so a new file needs no edit here.
function(tavix_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A static library from the given folders; an empty one gets a placeholder so it still links.
function(tavix_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;LIBS" ${ARGN})
  tavix_glob_sources(srcs ${ARG_DIRS})
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "namespace { [[maybe_unused]] int ${name}_empty = 0; }\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# One test program per test folder; every test in it becomes its own ctest entry.
function(tavix_test name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;LABELS;PROPERTIES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.h)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  # The test environment goes in as an env prefix, so that it reaches the test listing too and
  # every variable arrives (a list given as ENVIRONMENT in PROPERTIES keeps only its first item).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;QT_QPA_PLATFORM=offscreen;TAVIX_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAVIX_BIN_DIR=${TAVIX_BIN_DIR};TAVIX_TEST_OUT=${CMAKE_BINARY_DIR}/test-output;ASAN_OPTIONS=detect_leaks=1;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# The guard's test program (tests/guard_probe): static and without sanitizers, so that its own code
# runs right after its exec.
function(tavix_guard_probe output_dir)
  if(TARGET guard_probe)  # a tree with both tests and benchmarks builds it once, for the tests
    return()
  endif()
  add_executable(guard_probe ${CMAKE_SOURCE_DIR}/tests/guard_probe/guard_probe.cpp)
  set_target_properties(guard_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${output_dir} POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(guard_probe PRIVATE -fno-sanitize=all)
  target_link_options(guard_probe PRIVATE -fno-sanitize=all -static -pthread)
endfunction()
