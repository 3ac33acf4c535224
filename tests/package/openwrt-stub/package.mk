# Stand-in for OpenWrt's package.mk in the package test. It notes what the
# real one takes from the package at the moment it is included (USE_SOURCE_DIR
# decides there whether the build directory is the named checkout), and
# BuildPackage reads the package's definition as the real one does.
STUB_USE_SOURCE_DIR:=$(USE_SOURCE_DIR)
PKG_BUILD_DIR:=/stub-build/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR:=$(PKG_BUILD_DIR)/ipkg-install

define BuildPackage
$$(eval $$(Package/$(1)))
STUB_PACKAGE:=$(1)
endef
