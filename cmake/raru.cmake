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

# The checkout, also for projects of its own that include this file (tests/conformance).
get_filename_component(RARU_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(RARU_SANDBOX ${RARU_SOURCE_ROOT}/tools/sandbox)

# The kinds of target, each carrying the flags its kind needs, said once:
#   raru_product(TARGET...)          code of what ships (service, mbus-scan)
#   raru_standin_library(NAME ...)   a gateway library we stand in for
#   raru_standin(TARGET...)          a stand-in program that can be installed
#   raru_test(NAME ...)              a GoogleTest binary run through CTest
#   raru_fuzz(NAME ...)              a libFuzzer target run as a test
#   raru_bench(NAME ...)             a benchmark: prints figures, no test

# Link options of the binaries that ship. The linker drops every section
# nothing refers to (the sources are compiled with -ffunction-sections
# -fdata-sections) and names only the libraries used.
function(_raru_link_as_shipped target)
  if(RARU_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--as-needed -Wl,-O1)
  endif()
endfunction()

# raru_product(TARGET...): the code of the shipped binaries (and of their test
# builds). C++ without exceptions and RTTI. An executable is linked as what
# ships, and as C, so that any need of the C++ runtime fails the link; the
# sanitizer runtimes need the C++ driver, so those builds link as C++. CMake
# would still put the C++ driver's own libraries (-lstdc++ -lm) on a C link of
# C++ objects, and a linker without --as-needed by default keeps them in
# NEEDED: they are dropped for the calling folder (a variable read per
# directory), so call it from the folder's own CMakeLists.txt.
function(raru_product)
  set(program OFF)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti>")
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(program ON)
      _raru_link_as_shipped(${target})
      if(RARU_SANITIZE STREQUAL "")
        set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
      endif()
    endif()
  endforeach()
  if(program AND RARU_SANITIZE STREQUAL "")
    set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "" PARENT_SCOPE)
  endif()
endfunction()

# raru_standin(TARGET...): a stand-in program that can be installed (our
# ubusd and ubus, component standins): linked as what ships.
function(raru_standin)
  foreach(target IN LISTS ARGN)
    _raru_link_as_shipped(${target})
  endforeach()
endfunction()

# raru_standin_library(NAME SOURCES src... [INCLUDE dir...] [PUBLIC lib...])
# A static stand-in library whose calls can be made to fail (platform/fault).
# Users link NAME. In a test build there are two copies: NAME_faults, with the
# fault switches compiled in, for every target with the property
# RARU_FAULT_SWITCHES (the tests and the service variant that they start);
# NAME_plain, without them, for everything else, in particular what ships.
# The choice is made per linked executable, so a library in between
# (communication, rpc, ...) needs no variant of its own.
function(raru_standin_library name)
  cmake_parse_arguments(L "" "" "SOURCES;INCLUDE;PUBLIC" ${ARGN})
  set(variants plain)
  if(BUILD_TESTING)
    list(APPEND variants faults)
  endif()
  foreach(v IN LISTS variants)
    add_library(${name}_${v} STATIC ${L_SOURCES})
    target_include_directories(${name}_${v} PUBLIC ${L_INCLUDE})
    target_link_libraries(${name}_${v} PUBLIC ${L_PUBLIC})
  endforeach()
  target_include_directories(${name}_plain PRIVATE ${RARU_SOURCE_ROOT}/platform/fault/include)
  add_library(${name} INTERFACE)
  if(BUILD_TESTING)
    target_link_libraries(${name}_faults PUBLIC platform_fault)
    target_link_libraries(${name} INTERFACE
      $<IF:$<BOOL:$<TARGET_PROPERTY:RARU_FAULT_SWITCHES>>,${name}_faults,${name}_plain>)
  else()
    target_link_libraries(${name} INTERFACE ${name}_plain)
  endif()
endfunction()

# Labels: every test says what it is, and a leg picks its tests by label.
# A test's labels are the folder's RARU_TEST_LABELS (set in tests/<group>/,
# inherited by the folders below, so a folder can add its own) and its own
# LABELS. Besides the group (platform, search, store, service, tools, ...):
#   single-threaded  the code under test has no threads: the TSan leg leaves it out
#   openwrt-free     the code under test calls none of libubox, libubus and
#                    libuci: the leg against OpenWrt's own libraries leaves it out
#   native-only      repeats nothing a CPU changes: the cross legs leave it out
#   sandbox          runs inside tools/sandbox (set by raru_test)
# RARU_SKIP_LABELS lists the labels whose tests this build leaves out; those
# are declared, so that a CMakeLists can refer to them, but neither built nor
# given to CTest. Empty: as the build's kind says (TSan: single-threaded;
# OpenWrt's libraries: openwrt-free). tools/check and tools/cross-check pass
# their leg's list here and to ctest -LE.
set(RARU_SKIP_LABELS "" CACHE STRING "Labels of the tests this build leaves out (empty: as the build's kind says)")

# raru_test_skipped(VAR LABELS...): VAR is ON when the build leaves out a test
# with these labels.
function(raru_test_skipped var)
  set(skip ${RARU_SKIP_LABELS})
  if(NOT skip)
    if(RARU_SANITIZE STREQUAL "thread")
      list(APPEND skip single-threaded)
    endif()
    if(RARU_REAL_OPENWRT)
      list(APPEND skip openwrt-free)
    endif()
  endif()
  set(${var} OFF PARENT_SCOPE)
  foreach(label IN LISTS ARGN)
    if(label IN_LIST skip)
      set(${var} ON PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# raru_test(NAME SOURCES src... [LIBS lib...] [LABELS label...] [SANDBOX [sandbox-arg...]]
#           [TIMEOUT s] [NO_MAIN] [SPLIT pattern...])
# A GoogleTest binary run through CTest. With SANDBOX it runs inside
# tools/sandbox (which exits 77, reported as skipped, where it cannot be set up).
# With SPLIT each pattern (a GoogleTest filter such as Suite.Case or
# Suite.Prefix*) is a CTest test of its own, NAME.PATTERN without its stars,
# so that a long binary runs on several cores; NAME runs all the rest, so
# that no case is ever left out. The parts start first.
# The binary is linked with the stand-ins' fault switches and compiled with
# RARU_REAL_OPENWRT (1 against OpenWrt's libraries, else 0). Its environment:
#   RARU_BIN_DIR, RARU_SOURCE_DIR   build/bin and the source tree
#   RARU_UBUSD, RARU_UBUS_CLI       the bus daemon and the ubus tool of the
#                                   libraries in use (build/bin or OPENWRT_PREFIX)
#   RARU_OPENWRT_PREFIX             OPENWRT_PREFIX or empty; when given, its
#                                   lib/ is on LD_LIBRARY_PATH
#   RARU_EMULATOR                   CMAKE_CROSSCOMPILING_EMULATOR as one line,
#                                   empty natively
function(raru_test name)
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;SANDBOX;SPLIT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    RARU_FAULT_SWITCHES ON)
  target_compile_definitions(${name} PRIVATE RARU_REAL_OPENWRT=$<BOOL:${RARU_REAL_OPENWRT}>)
  if(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  endif()
  set(labels ${RARU_TEST_LABELS} ${T_LABELS})
  set(sandboxed OFF)
  if(DEFINED T_SANDBOX OR "SANDBOX" IN_LIST T_KEYWORDS_MISSING_VALUES)
    set(sandboxed ON)
    list(APPEND labels sandbox)
  endif()
  list(REMOVE_DUPLICATES labels)
  raru_test_skipped(skipped ${labels})
  if(skipped)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env RARU_BIN_DIR=${CMAKE_BINARY_DIR}/bin RARU_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    RARU_OPENWRT_PREFIX=${OPENWRT_PREFIX})
  if(RARU_REAL_OPENWRT AND OPENWRT_PREFIX)
    list(APPEND env RARU_UBUSD=${OPENWRT_PREFIX}/sbin/ubusd RARU_UBUS_CLI=${OPENWRT_PREFIX}/bin/ubus)
  elseif(RARU_REAL_OPENWRT)
    # Real libraries from the system: its own daemon and tool.
    list(APPEND env RARU_UBUSD=/sbin/ubusd RARU_UBUS_CLI=/bin/ubus)
  else()
    list(APPEND env RARU_UBUSD=${CMAKE_BINARY_DIR}/bin/ubusd RARU_UBUS_CLI=${CMAKE_BINARY_DIR}/bin/ubus)
  endif()
  if(OPENWRT_PREFIX)
    list(APPEND env LD_LIBRARY_PATH=${OPENWRT_PREFIX}/lib)
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  list(APPEND env "RARU_EMULATOR=${emulator}")
  # One CTest test per SPLIT pattern (a parameterised suite is named
  # Instance/Suite, which the second pattern catches), and NAME for the rest.
  set(tests ${name})
  set(filters "")
  set(rest "")
  foreach(pattern IN LISTS T_SPLIT)
    string(REPLACE "*" "" part "${pattern}")
    list(APPEND tests ${name}.${part})
    list(APPEND filters "--gtest_filter=${pattern}:*/${pattern}")
    string(APPEND rest ":${pattern}:*/${pattern}")
  endforeach()
  if(rest)
    string(SUBSTRING "${rest}" 1 -1 rest)
    list(PREPEND filters "--gtest_filter=-${rest}")
  else()
    set(filters "-")
  endif()
  foreach(test filter IN ZIP_LISTS tests filters)
    if(filter STREQUAL "-")
      set(filter "")
    endif()
    # A target name as the command gets CMAKE_CROSSCOMPILING_EMULATOR in
    # front; behind the sandbox the emulator is put in by hand.
    if(sandboxed)
      add_test(NAME ${test} COMMAND ${RARU_SANDBOX} ${T_SANDBOX} -- ${CMAKE_CROSSCOMPILING_EMULATOR}
        $<TARGET_FILE:${name}> ${filter})
    else()
      add_test(NAME ${test} COMMAND ${name} ${filter})
    endif()
    set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "${env}" LABELS "${labels}")
    # A split binary is a long one: on a fresh tree, which has no timings of
    # an earlier run for CTest to order by, its parts start first.
    if(T_SPLIT)
      set_tests_properties(${test} PROPERTIES COST 100)
    endif()
  endforeach()
endfunction()

# raru_fuzz(NAME SOURCES src... LIBS lib... [SECONDS n] [SEEDS dir...])
# A libFuzzer target (ASan build with clang only) run for a bounded time as a test.
# With SEEDS it starts from the inputs in those folders (only read) and keeps
# what it finds in build/fuzz/NAME.corpus.
function(raru_fuzz name)
  if(NOT RARU_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS;SEEDS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(corpus)
  if(F_SEEDS)
    set(corpus ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus ${F_SEEDS})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
  endif()
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${F_SECONDS} -rss_limit_mb=1024 ${corpus})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  raru_label_tests(${name} LABELS fuzz)
endfunction()

# raru_label_tests(TEST... [LABELS label...]): a test declared with add_test
# gets the folder's labels (RARU_TEST_LABELS) and LABELS, as raru_test's do.
function(raru_label_tests)
  cmake_parse_arguments(L "" "" "LABELS" ${ARGN})
  set(labels ${RARU_TEST_LABELS} ${L_LABELS})
  list(REMOVE_DUPLICATES labels)
  foreach(test IN LISTS L_UNPARSED_ARGUMENTS)
    set_property(TEST ${test} APPEND PROPERTY LABELS ${labels})
  endforeach()
endfunction()

# raru_bench(NAME SOURCES src... [LIBS lib...] [DEPENDS target...] [IN_BENCH_DIR])
# A benchmark: it prints figures and has no pass or fail, so it is no test;
# bench/run builds and runs them. Built natively against the stand-ins only
# (the top CMakeLists.txt). In build/bin, or with IN_BENCH_DIR in build/bench.
function(raru_bench name)
  cmake_parse_arguments(B "IN_BENCH_DIR" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  if(B_IN_BENCH_DIR)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endif()
  if(B_DEPENDS)
    add_dependencies(${name} ${B_DEPENDS})
  endif()
endfunction()
