# Cross build with a Debian cross compiler (g++-<triple>) against a private
# sysroot of the target's Debian packages (unpacked with dpkg -x, see
# tools/cross-check). The tests run under qemu-user with the sysroot as the
# guest's root, so nothing is registered with binfmt_misc.
#
#   -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/debian-cross.cmake
#   -DRARU_CROSS_TRIPLE=s390x-linux-gnu -DRARU_CROSS_SYSROOT=<dir>
#   -DRARU_CROSS_EMULATOR=<qemu-user binary>
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RARU_CROSS_TRIPLE RARU_CROSS_SYSROOT RARU_CROSS_EMULATOR)
foreach(var RARU_CROSS_TRIPLE RARU_CROSS_SYSROOT RARU_CROSS_EMULATOR)
  if(NOT ${var})
    message(FATAL_ERROR "debian-cross.cmake needs ${var}")
  endif()
endforeach()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${RARU_CROSS_TRIPLE})
set(CMAKE_LIBRARY_ARCHITECTURE ${RARU_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${RARU_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RARU_CROSS_TRIPLE}-g++)

# The compiler brings its own C library and C++ runtime (/usr/<triple>); the
# sysroot adds SQLite, json-c, GoogleTest and nlohmann_json.
set(CMAKE_FIND_ROOT_PATH ${RARU_CROSS_SYSROOT} /usr/${RARU_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${RARU_CROSS_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${RARU_CROSS_SYSROOT}/usr/lib/${RARU_CROSS_TRIPLE}/pkgconfig:${RARU_CROSS_SYSROOT}/usr/share/pkgconfig")
set(_raru_libdirs "${RARU_CROSS_SYSROOT}/lib/${RARU_CROSS_TRIPLE}:${RARU_CROSS_SYSROOT}/usr/lib/${RARU_CROSS_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_raru_libdirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_raru_libdirs}")

# The guest's loader and libraries come from the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR ${RARU_CROSS_EMULATOR} -L ${RARU_CROSS_SYSROOT})
