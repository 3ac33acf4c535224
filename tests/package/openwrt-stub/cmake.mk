# Stand-in for OpenWrt's cmake.mk in the package test.
CMAKE_OPTIONS:=
