# cmake -DSOURCE=.. -DBUILD=.. -DGENERATOR=.. -DC=.. -DCXX=.. -DREADELF=..
#       "-DBINARIES=zido_dava;..." -P no_cxx_runtime.cmake
# Builds the shipped binaries in a tree of their own with --no-as-needed in
# force (a linker default that keeps every library named on the link line, as
# musl-gcc's specs and other toolchains do) and checks that their NEEDED
# entries name no C++ runtime and no libm.
foreach(var SOURCE BUILD GENERATOR C CXX READELF BINARIES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "no_cxx_runtime.cmake needs -D${var}=")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G ${GENERATOR}
          -DCMAKE_C_COMPILER=${C} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
          "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
          -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-as-needed -DBUILD_TESTING=OFF -DRARU_SANITIZE=
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}")
endif()
set(targets ${BINARIES})
list(TRANSFORM targets REPLACE "^ubus$" "ubus_cli")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${targets}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}")
endif()
set(failed "")
foreach(bin IN LISTS BINARIES)
  execute_process(COMMAND ${READELF} -d ${BUILD}/bin/${bin} RESULT_VARIABLE rc OUTPUT_VARIABLE dyn)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dyn}")
  message(STATUS "${bin}: ${needed}")
  if(NOT rc EQUAL 0 OR NOT needed)
    list(APPEND failed "${bin}: readelf -d failed")
  elseif(needed MATCHES "libstdc\\+\\+|libc\\+\\+|libm\\.so|libgcc_s")
    list(APPEND failed "${bin} needs ${CMAKE_MATCH_0}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "C++ runtime under --no-as-needed: ${failed}")
endif()
