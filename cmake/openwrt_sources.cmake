# OpenWrt's source snapshots, a folder of <repository>-<commit>.tar.gz: their
# own tests for the conformance leg (tests/conformance) and their fuzz
# corpora as seeds of our fuzzers. Parts are unpacked into the build tree,
# never next to the snapshots.
set(OPENWRT_SOURCES "" CACHE PATH
  "Folder of OpenWrt's source snapshots (libubox-*.tar.gz, ...): OpenWrt's own tests and fuzz seeds")

# raru_openwrt_unpack(REPO OUT_VAR PATTERN...)
# Unpacks the members of REPO's snapshot that match a PATTERN (a path in the
# archive, e.g. libubox/tests: that folder and all in it) into
# <build>/openwrt-src and sets OUT_VAR to <build>/openwrt-src/REPO. OUT_VAR is
# empty when OPENWRT_SOURCES is. A folder without exactly one snapshot of REPO
# is a configure error. Unpacks again only when the snapshot or the patterns
# change.
function(raru_openwrt_unpack repo out)
  set(${out} "" PARENT_SCOPE)
  if(NOT OPENWRT_SOURCES)
    return()
  endif()
  file(GLOB tarballs ${OPENWRT_SOURCES}/${repo}-*.tar.gz)
  list(LENGTH tarballs n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "OPENWRT_SOURCES=${OPENWRT_SOURCES}: expected one ${repo}-<commit>.tar.gz, found ${n}")
  endif()
  set(dest ${CMAKE_BINARY_DIR}/openwrt-src)
  file(TIMESTAMP ${tarballs} stamp_time "%s" UTC)
  set(stamp "${tarballs} ${stamp_time} ${ARGN}")
  set(stamp_file ${dest}/${repo}.stamp)
  set(old "")
  if(EXISTS ${stamp_file})
    file(READ ${stamp_file} old)
  endif()
  if(NOT old STREQUAL stamp OR NOT IS_DIRECTORY ${dest}/${repo})
    file(REMOVE_RECURSE ${dest}/${repo})
    file(ARCHIVE_EXTRACT INPUT ${tarballs} DESTINATION ${dest} PATTERNS ${ARGN})
    file(WRITE ${stamp_file} "${stamp}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tarballs})
  set(${out} ${dest}/${repo} PARENT_SCOPE)
endfunction()
