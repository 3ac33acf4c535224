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

# raru_product(TARGET): link options of the binaries that ship. The linker
# drops every section nothing refers to (the sources are compiled with
# -ffunction-sections -fdata-sections) and names only the libraries used.
function(raru_product target)
  if(RARU_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--as-needed -Wl,-O1)
  endif()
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

# raru_test(NAME SOURCES src... [LIBS lib...] [SANDBOX [sandbox-arg...]] [TIMEOUT s] [NO_MAIN])
# A GoogleTest binary run as one CTest test. With SANDBOX it runs inside
# tools/sandbox (which exits 77, reported as skipped, where it cannot be set up).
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
  cmake_parse_arguments(T "NO_MAIN" "TIMEOUT" "SOURCES;LIBS;SANDBOX" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    RARU_FAULT_SWITCHES ON)
  target_compile_definitions(${name} PRIVATE RARU_REAL_OPENWRT=$<BOOL:${RARU_REAL_OPENWRT}>)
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
  # Against OpenWrt's libraries only the tests of code that calls them run;
  # the M-Bus layer, the database, the logger, the simulator and the sandbox
  # use none of them and are tested in the other builds.
  if(RARU_REAL_OPENWRT AND rel MATCHES
     "^(platform/(mbus|zel_logger)|src/(communication|database)|tools/(mbus-sim|sandbox))(/|$)")
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  # A cross leg leaves out the tests that only repeat the native run
  # (RARU_LEFT_OUT_TESTS, from tools/cross-check): declared, but neither
  # built nor run.
  if(name IN_LIST RARU_LEFT_OUT_TESTS)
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
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${env}")
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "RARU_EMULATOR=${emulator}")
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
endfunction()
