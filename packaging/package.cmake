# Install rules and the two Debian packages (CPack DEB):
#   korva        the daemon, /etc/korva/config.yaml (a conffile), the systemd unit,
#                /var/log/korva, and the user korva made by postinst
#   korva-tools  zlmp-play, zlmp-source, korva-dev-agent, korva-api, korva-config-center and
#                the web viewer page
# scripts/package builds both.

set(_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_gen ${CMAKE_BINARY_DIR}/packaging)

# config/local.yaml with the paths of an installed node.
file(READ ${CMAKE_SOURCE_DIR}/config/local.yaml _cfg)
string(REPLACE "# Paths are relative to the working directory (scripts/demo runs from the repository root)."
               "# Installed by the korva package; the unit runs korva -c /etc/korva/config.yaml." _cfg "${_cfg}")
string(REPLACE "build/demo/log" "/var/log/korva" _cfg "${_cfg}")
string(REPLACE "build/demo/quib-agent.sock" "/run/korva/quib-agent.sock" _cfg "${_cfg}")
string(REPLACE "build/demo/apollo" "/var/lib/korva/apollo" _cfg "${_cfg}")
file(WRITE ${_gen}/config.yaml "${_cfg}")
foreach(script postinst postrm)
  configure_file(${_pkg}/debian/${script} ${_gen}/korva/${script} COPYONLY)
endforeach()
configure_file(${_pkg}/debian/conffiles ${_gen}/korva/conffiles COPYONLY)

if(TARGET korva)
  install(TARGETS korva RUNTIME DESTINATION bin COMPONENT korva)
endif()
install(FILES ${_gen}/config.yaml DESTINATION /etc/korva PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT korva)
install(FILES ${_pkg}/korva.service DESTINATION /lib/systemd/system COMPONENT korva)
install(DIRECTORY DESTINATION /var/log/korva COMPONENT korva)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/korva COMPONENT korva)
install(FILES ${_pkg}/grafana-korva.json DESTINATION share/korva COMPONENT korva)

foreach(tool zlmp-play zlmp-source)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin COMPONENT tools)
  endif()
endforeach()
foreach(tool korva-dev-agent korva-api korva-config-center)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/${tool}/${tool} DESTINATION bin COMPONENT tools)
endforeach()
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/web-viewer/serve DESTINATION share/korva/web-viewer COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/tools/web-viewer/index.html ${CMAKE_SOURCE_DIR}/tools/web-viewer/viewer.css
              ${CMAKE_SOURCE_DIR}/tools/web-viewer/viewer.js ${CMAKE_SOURCE_DIR}/tools/web-viewer/README.md
        DESTINATION share/korva/web-viewer COMPONENT tools)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "korva maintainers <korva@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL korva tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_KORVA_PACKAGE_NAME korva)
set(CPACK_DEBIAN_KORVA_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_KORVA_DESCRIPTION "korva media relay node of a video-surveillance platform
The daemon with its systemd unit and configuration.")
set(CPACK_DEBIAN_KORVA_PACKAGE_CONTROL_EXTRA "${_gen}/korva/conffiles;${_gen}/korva/postinst;${_gen}/korva/postrm")
set(CPACK_DEBIAN_KORVA_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME korva-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "python3, python3-yaml")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "korva development and test tools
zlmp-play (viewer and load generator), zlmp-source (simulated inner server),
korva-dev-agent, korva-api, korva-config-center and the web viewer page.")
include(CPack)
