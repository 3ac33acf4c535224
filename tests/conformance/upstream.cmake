# How OpenWrt's tests are built and registered in the conformance leg.

# The skip list: "SUITE NAME: REASON" per line (skipped.txt).
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/skipped.txt skip_lines REGEX "^[^#]")
set(SKIPPED)
foreach(line IN LISTS skip_lines)
  if(NOT line MATCHES "^([^ ]+) ([^ :]+): (.+)$")
    message(FATAL_ERROR "skipped.txt: not 'SUITE NAME: REASON': ${line}")
  endif()
  list(APPEND SKIPPED "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  set("SKIP_REASON_${CMAKE_MATCH_1} ${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}")
endforeach()
set(UPSTREAM_SEEN)
file(WRITE ${CMAKE_BINARY_DIR}/suites.tsv "")
set(RUN ${CMAKE_CURRENT_SOURCE_DIR}/run)

# Results of an earlier run must not show in the report of this one.
add_test(NAME conformance/clear COMMAND ${CMAKE_COMMAND} -E rm -rf ${RESULTS})
set_tests_properties(conformance/clear PROPERTIES FIXTURES_SETUP results)

# The flags of OpenWrt's own builds of these programs; its -Werror only where
# ours is on (the test command), but always for undeclared functions: a
# header of ours that declares less than OpenWrt's must fail here.
set(UPSTREAM_C_FLAGS -Wall -Wextra -Werror=implicit-function-declaration -Wformat
  -Werror=format-security -Werror=format-nonliteral -Os -g3 -Wmissing-declarations -Wno-unused-parameter)
set(UPSTREAM_CXX_FLAGS -Wall -Wextra -Wformat -Werror=format-security -Werror=format-nonliteral
  -Os -g3 -Wmissing-declarations -Wno-unused-parameter)
if(RARU_WERROR)
  list(APPEND UPSTREAM_C_FLAGS -Werror)
  list(APPEND UPSTREAM_CXX_FLAGS -Werror)
endif()

# upstream_program(NAME C|CXX SOURCE [INCLUDE dir...] [NO_SAN] LINK lib... [LINK_SAN lib...])
# One of OpenWrt's programs built against the stand-ins (gnu99 or gnu++11, as
# OpenWrt builds it) and, unless NO_SAN, again as NAME-san with the
# sanitizers against the stand-ins' sanitizer builds.
function(upstream_program name lang source)
  cmake_parse_arguments(P "NO_SAN" "" "INCLUDE;LINK;LINK_SAN" ${ARGN})
  set(variants ${name})
  if(NOT P_NO_SAN)
    list(APPEND variants ${name}-san)
  endif()
  foreach(v IN LISTS variants)
    add_executable(${v} ${source})
    target_include_directories(${v} PRIVATE ${P_INCLUDE})
    if(lang STREQUAL "C")
      set_target_properties(${v} PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
      target_compile_options(${v} PRIVATE ${UPSTREAM_C_FLAGS})
    else()
      set_target_properties(${v} PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS ON)
      target_compile_options(${v} PRIVATE ${UPSTREAM_CXX_FLAGS})
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${P_LINK})
  if(NOT P_NO_SAN)
    target_compile_options(${name}-san PRIVATE ${CONFORMANCE_SAN_FLAGS})
    target_link_libraries(${name}-san PRIVATE ${P_LINK_SAN})
  endif()
endfunction()

# upstream_test(SUITE NAME [run option...] [-- COMMAND...])
# One of OpenWrt's tests as the CTest test SUITE/NAME, run through `run`
# (options there). Listed in skipped.txt, it is reported as skipped with the
# reason instead; without a COMMAND it must be listed there.
function(upstream_test suite name)
  set(key "${suite} ${name}")
  list(FIND SKIPPED "${key}" at)
  list(FIND ARGN "--" dashes)
  set(result ${RESULTS}/${suite}/${name})
  if(at GREATER -1)
    add_test(NAME ${suite}/${name} COMMAND ${RUN} ${result} --skip "${SKIP_REASON_${key}}")
  elseif(dashes EQUAL -1)
    message(FATAL_ERROR "${suite} ${name}: neither run here nor listed in skipped.txt")
  else()
    add_test(NAME ${suite}/${name} COMMAND ${RUN} ${result} ${ARGN})
  endif()
  set_tests_properties(${suite}/${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
    FIXTURES_REQUIRED results
    ENVIRONMENT "TEST_BIN_DIR=${BIN};JSHN=${BIN}/jshn;UBUS=${BIN}/ubus")
  set(UPSTREAM_SEEN ${UPSTREAM_SEEN} "${key}" PARENT_SCOPE)
  file(APPEND ${CMAKE_BINARY_DIR}/suites.tsv "${suite}\t${name}\n")
endfunction()

# Every line of skipped.txt names a test that exists in the snapshots.
function(upstream_check_all_listed)
  foreach(key IN LISTS SKIPPED)
    list(FIND UPSTREAM_SEEN "${key}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "skipped.txt lists ${key}, which the snapshots do not have")
    endif()
  endforeach()
endfunction()
