# Read after the package's Makefile in the package test: writes what OpenWrt
# would take from it into files under DUMP_DIR, as make expands it (so "$$"
# in a script is "$" here, as in the installed script).
STUB_VARS:=PKG_NAME PKG_VERSION PKG_RELEASE PKG_LICENSE PKG_LICENSE_FILES STUB_USE_SOURCE_DIR \
  CMAKE_BINARY_SUBDIR CMAKE_OPTIONS DEPENDS STUB_PACKAGE PKG_SOURCE PKG_SOURCE_PROTO \
  PKG_SOURCE_URL PKG_SOURCE_VERSION PKG_MIRROR_HASH
STUB_DEFINES:=preinst postinst prerm postrm conffiles description
$(foreach v,$(STUB_VARS),$(file >$(DUMP_DIR)/var.$(v),$($(v))))
$(foreach d,$(STUB_DEFINES),$(if $(filter undefined,$(origin Package/$(STUB_PACKAGE)/$(d))),,\
  $(file >$(DUMP_DIR)/define.$(d),$(Package/$(STUB_PACKAGE)/$(d)))))
$(foreach d,Prepare Configure Compile Install,\
  $(file >$(DUMP_DIR)/origin.Build.$(d),$(origin Build/$(d))))

.PHONY: dump
dump:
	@:
