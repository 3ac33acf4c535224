# What `cmake --install` puts down: the package a gateway installs.
#   sbin/zido_dava, bin/mbus-scan          the service and its client
#   <sysconfdir>/config/raru_verive        the default configuration
#   share/rpcd/acl.d/raru_verive.json      who may call the service through rpcd
#   libexec/rpcd/raru_verive.devices       rpcd exec plugin (mbus-scan rpcd)
#   <wwwdir>/raru_verive/                  the web page, with the modules it
#                                          shares with the LuCI app in shared/
# The LuCI app and the stand-ins are components of their own (below).
# The configuration lives where libuci reads it: GNUInstallDirs turns the
# sysconfdir of the /usr prefix (OpenWrt's) into /etc. The web root follows
# the same rule: /www beside /usr, else www under the prefix.
# The stand-in ubusd and ubus are the component `standins`, not part of the
# default install: a gateway has the real ones (same paths, so installing ours
# would replace them); a plain Linux box adds them with
#   cmake --install build --component standins
# Tests, the simulator, benchmarks, fuzzers and static libraries have no
# install rules.
# RARU_INSTALL_FULL_WWWDIR: see the top CMakeLists.txt.
install(TARGETS zido_dava RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS mbus-scan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/config/raru_verive.example
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/config RENAME raru_verive)
install(FILES ${PROJECT_SOURCE_DIR}/src/rpc/raru_verive.acl.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/rpcd/acl.d RENAME raru_verive.json)

# The plugin script names mbus-scan by its installed path.
configure_file(${PROJECT_SOURCE_DIR}/tools/mbus-scan/raru_verive.devices
  ${CMAKE_BINARY_DIR}/install/raru_verive.devices @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/raru_verive.devices
  DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/rpcd)

# The page's files, when the tree has the page, and the search's modules it
# shares with the LuCI view. Their one source is the LuCI app's
# raru_verive/*.js (LuCI's luci.mk installs the app's folder as it is, so
# they have to live there); the page loads them from shared/, so neither
# package needs the other's files.
file(GLOB web_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/*.html
  ${PROJECT_SOURCE_DIR}/web/*.css ${PROJECT_SOURCE_DIR}/web/*.js)
if(web_files)
  file(GLOB web_shared CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/openwrt/luci-app-raru-verive/htdocs/luci-static/resources/raru_verive/*.js)
  install(FILES ${web_files} DESTINATION ${RARU_INSTALL_FULL_WWWDIR}/raru_verive)
  install(FILES ${web_shared} DESTINATION ${RARU_INSTALL_FULL_WWWDIR}/raru_verive/shared)
endif()

# The LuCI app (openwrt/luci-app-raru-verive) is its own package, so its own
# component, not part of the default install:
#   cmake --install build --component luci-app-raru-verive
# laid out as LuCI's luci.mk installs an app: htdocs/ into the web root
# (<wwwdir>/luci-static/resources/...), root/usr/share/ into the data
# directory (share/luci/menu.d, share/rpcd/acl.d).
set(luci_app ${PROJECT_SOURCE_DIR}/openwrt/luci-app-raru-verive)
# (the shared modules among them: they are the app's as much as the page's)
install(DIRECTORY ${luci_app}/htdocs/ DESTINATION ${RARU_INSTALL_FULL_WWWDIR}
  COMPONENT luci-app-raru-verive EXCLUDE_FROM_ALL)
install(DIRECTORY ${luci_app}/root/usr/share/ DESTINATION ${CMAKE_INSTALL_DATADIR}
  COMPONENT luci-app-raru-verive EXCLUDE_FROM_ALL)

if(TARGET ubusd)
  install(TARGETS ubusd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
    COMPONENT standins EXCLUDE_FROM_ALL)
  install(TARGETS ubus_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT standins EXCLUDE_FROM_ALL)
endif()
