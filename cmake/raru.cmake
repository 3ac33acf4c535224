# Adds every child directory of DIR that has a CMakeLists.txt, in name order,
# so that a new module needs no edit of its parent.
function(raru_add_subdirs dir)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

set(RARU_SANDBOX ${PROJECT_SOURCE_DIR}/tools/sandbox)

# raru_test(NAME SOURCES src... [LIBS lib...] [SANDBOX [sandbox-arg...]] [TIMEOUT s] [NO_MAIN])
# A GoogleTest binary run as one CTest test. With SANDBOX it runs inside
# tools/sandbox (which exits 77, reported as skipped, where it cannot be set up).
# The binary gets RARU_BIN_DIR (build/bin), RARU_SOURCE_DIR and RARU_EMULATOR
# (CMAKE_CROSSCOMPILING_EMULATOR as one line, empty natively) in its environment.
function(raru_test name)
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;SANDBOX" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  endif()
  # The TSan build runs only the tests of code that has threads (the service
  # and the libraries it calls from its worker); the others are still
  # declared, so that their CMakeLists can refer to them, but not built.
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  set(threaded OFF)
  if(rel MATCHES "^(src|e2e)(/|$)" OR rel MATCHES "^platform/(zel_logger|zel_uci)(/|$)")
    set(threaded ON)
  endif()
  if(RARU_SANITIZE STREQUAL "thread" AND NOT threaded)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  # A target name as the command gets CMAKE_CROSSCOMPILING_EMULATOR in front;
  # behind the sandbox the emulator is put in by hand.
  if(DEFINED T_SANDBOX OR "SANDBOX" IN_LIST T_KEYWORDS_MISSING_VALUES)
    add_test(NAME ${name} COMMAND ${RARU_SANDBOX} ${T_SANDBOX} -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "RARU_BIN_DIR=${CMAKE_BINARY_DIR}/bin;RARU_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "RARU_EMULATOR=${emulator}")
endfunction()

# raru_fuzz(NAME SOURCES src... LIBS lib... [SECONDS n])
# A libFuzzer target (ASan build with clang only) run for a bounded time as a test.
function(raru_fuzz name)
  if(NOT RARU_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=1024)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
