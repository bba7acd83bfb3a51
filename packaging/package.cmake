# Install rules and the Debian packages (CPack DEB):
#   korva        the daemon, /etc/korva/config.yaml (a conffile), the systemd unit,
#                /var/log/korva, and the user korva made by postinst
#   korva-tools  zlmp-play, zlmp-source, korva-dev-agent, korva-api, korva-config-center and
#                the web viewer page
#   korva-dbgsym, korva-tools-dbgsym  the detached debug information of their binaries
# scripts/package builds them.

set(_pkg ${CMAKE_SOURCE_DIR}/packaging)
set(_gen ${CMAKE_BINARY_DIR}/packaging)

# config/local.yaml with the paths of an installed node, and without the demo's signing
# secret: the packaged file has none, and korva refuses to start until one is set. Each
# replacement must find its text, so that a change of config/local.yaml cannot slip a
# demo value into the package.
file(READ ${CMAKE_SOURCE_DIR}/config/local.yaml _cfg)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/local.yaml
                                                               ${_pkg}/debian/changelog)
function(_korva_cfg_replace match replace)
  string(REGEX REPLACE "${match}" "${replace}" _out "${_cfg}")
  if(_out STREQUAL _cfg)
    message(FATAL_ERROR "packaging: config/local.yaml has no '${match}' to replace")
  endif()
  set(_cfg "${_out}" PARENT_SCOPE)
endfunction()
_korva_cfg_replace("# korva in local mode on one host, with korva-dev-agent beside it.\n"
                   "# korva in local mode, with the platform's agent on this host (or korva-dev-agent\n# of korva-tools: korva-dev-agent --config /etc/korva/config.yaml).\n")
_korva_cfg_replace("# Paths are relative to the working directory \\(scripts/demo runs from the repository root\\).\n"
                   "# Installed by the korva package; the unit runs korva -c /etc/korva/config.yaml.\n")
_korva_cfg_replace("`tools/korva-dev-agent/korva-dev-agent encrypt TEXT`" "`korva-dev-agent encrypt TEXT`")
_korva_cfg_replace("build/demo/log" "/var/log/korva")
# The agent's own socket: korva's RuntimeDirectory is emptied whenever the unit stops.
_korva_cfg_replace("build/demo/quib-agent.sock" "/run/quib-agent/quib-agent.sock")
_korva_cfg_replace("build/demo/apollo" "/var/lib/korva/apollo")
_korva_cfg_replace("\njwt:\n  secret: [^\n]*\n"
                   "\njwt:\n  secret: \"\"   # required: the signing secret, stored encrypted; korva does not start without it\n")
if(_cfg MATCHES "build/|korva-demo-secret")
  message(FATAL_ERROR "packaging: the packaged configuration still holds a demo value")
endif()
file(WRITE ${_gen}/config.yaml "${_cfg}")
foreach(script postinst prerm postrm)
  configure_file(${_pkg}/debian/${script} ${_gen}/korva/${script} COPYONLY)
endforeach()
configure_file(${_pkg}/debian/conffiles ${_gen}/korva/conffiles COPYONLY)
# Debian's changelog, compressed as policy asks (gzip -9n: no name, no time stamp).
execute_process(COMMAND gzip -9nc ${_pkg}/debian/changelog OUTPUT_FILE ${_gen}/changelog.gz
                RESULT_VARIABLE _gz)
if(NOT _gz EQUAL 0)
  message(FATAL_ERROR "packaging: gzip of packaging/debian/changelog failed")
endif()
# The manual pages, compressed the same way.
foreach(page korva.8 zlmp-play.1 zlmp-source.1 korva-dev-agent.1 korva-api.1 korva-config-center.1)
  execute_process(COMMAND gzip -9nc ${_pkg}/man/${page} OUTPUT_FILE ${_gen}/${page}.gz RESULT_VARIABLE _gz)
  if(NOT _gz EQUAL 0)
    message(FATAL_ERROR "packaging: gzip of packaging/man/${page} failed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg}/man/${page})
  string(REGEX REPLACE ".*\\." "" _section "${page}")
  set(_component tools)
  if(page STREQUAL "korva.8")
    set(_component korva)
  endif()
  install(FILES ${_gen}/${page}.gz DESTINATION share/man/man${_section} COMPONENT ${_component})
endforeach()
install(FILES ${_pkg}/debian/copyright ${_gen}/changelog.gz DESTINATION share/doc/korva COMPONENT korva)
install(FILES ${_pkg}/debian/copyright ${_gen}/changelog.gz DESTINATION share/doc/korva-tools COMPONENT tools)

if(TARGET korva)
  install(TARGETS korva RUNTIME DESTINATION bin COMPONENT korva)
endif()
install(FILES ${_gen}/config.yaml DESTINATION /etc/korva PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT korva)
install(FILES ${_pkg}/korva.service DESTINATION /lib/systemd/system COMPONENT korva)
install(DIRECTORY DESTINATION /var/log/korva COMPONENT korva)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/korva COMPONENT korva)
install(FILES ${_pkg}/grafana-korva.json DESTINATION share/korva COMPONENT korva)
install(FILES ${_pkg}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME korva COMPONENT korva)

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
set(CPACK_PACKAGE_CONTACT "korva developers <korva@korva.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL korva tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE korva)
# The installed binaries are stripped; their debug information goes, detached, to
# korva-dbgsym and korva-tools-dbgsym under /usr/lib/debug/.build-id (scripts/package
# builds with -g for it).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_KORVA_PACKAGE_NAME korva)
set(CPACK_DEBIAN_KORVA_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_KORVA_DESCRIPTION "media relay node of a video-surveillance platform
korva relays live and recorded video from the platform's inner servers to
viewers over ZLMP (TCP) and WebSocket on TLS: it checks each viewer's token,
pulls a stream once for all of its viewers, and reports usage to the local
agent. This package holds the daemon, its systemd unit and its
configuration, /etc/korva/config.yaml, which needs its signing secret
(jwt.secret) set before the service starts.")
set(CPACK_DEBIAN_KORVA_PACKAGE_CONTROL_EXTRA "${_gen}/korva/conffiles;${_gen}/korva/postinst;${_gen}/korva/prerm;${_gen}/korva/postrm")
set(CPACK_DEBIAN_KORVA_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME korva-tools)
# What the Python tools import: korva-dev-agent's HTTP half needs jwt, its --config and
# korva-config-center's YAML files need yaml; korva-api and the web viewer's server only
# the standard library.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "python3, python3-jwt, python3-yaml")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "development and test tools of the korva media relay node
zlmp-play (viewer and load generator), zlmp-source (simulated inner server),
korva-dev-agent (the platform's local agent for one host), korva-api (the
play-URL API's client), korva-config-center (a configuration center for
local runs) and the web viewer page.")
include(CPack)
