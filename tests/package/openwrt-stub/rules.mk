# Stand-in for OpenWrt's rules.mk in the package test: what the package's
# Makefile needs of it before package.mk.
INCLUDE_DIR:=$(TOPDIR)
