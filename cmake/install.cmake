# Installation layout, used by `make install PREFIX=...` (cmake --install):
#
#   PREFIX/bin/linux-amd64/launcher    the static launcher binary (stripped
#                                      by `make install` and `make dist`,
#                                      which use cmake --install --strip)
#   PREFIX/bin/launcher                the POSIX-sh wrapper; also the marker
#                                      by which the binary finds PREFIX
#   PREFIX/bin/link.sh                 the helpers an operator runs on the
#   PREFIX/bin/prepare-data-dir.sh     installation (make link, OWNER=), so
#                                      that an unpacked tarball needs no
#                                      source tree
#   PREFIX/share/man/man1/launcher.1   the manual page
#   PREFIX/share/bash-completion/completions/launcher
#   PREFIX/share/doc/launcher/         README.md, its doc/ pages and the
#                                      service examples (systemd units,
#                                      logrotate recipe)
#   PREFIX/bin/launcher.properties     the starter configuration, each file
#   PREFIX/etc/jvm.config              installed only where it is missing
#   PREFIX/etc/main.args
#   PREFIX/etc/config.properties
#   PREFIX/etc/node.properties
#   PREFIX/lib/                        for the server's JAR files
#
# The launcher takes PREFIX as its installation directory, so the server's
# etc/ and lib/ belong under PREFIX too: install into a directory of its
# own, such as /opt/app, rather than /usr/local.

set(LAUNCHER_PLATFORM_DIR "linux-amd64")

install(TARGETS launcher
        RUNTIME DESTINATION bin/${LAUNCHER_PLATFORM_DIR}
        COMPONENT launcher)
install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/launcher-wrapper.sh
        DESTINATION bin
        RENAME launcher
        COMPONENT launcher)
install(PROGRAMS ${CMAKE_CURRENT_SOURCE_DIR}/scripts/link.sh
                 ${CMAKE_CURRENT_SOURCE_DIR}/scripts/prepare-data-dir.sh
        DESTINATION bin
        COMPONENT launcher)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/doc/launcher.1
        DESTINATION share/man/man1
        COMPONENT launcher)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/contrib/bash-completion/launcher
        DESTINATION share/bash-completion/completions
        COMPONENT launcher)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md
        DESTINATION share/doc/launcher
        COMPONENT launcher)
# The pages that README.md links to, beside it as in the source tree.
file(GLOB LAUNCHER_DOC_PAGES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/doc/*.md)
install(FILES ${LAUNCHER_DOC_PAGES}
        DESTINATION share/doc/launcher/doc
        COMPONENT launcher)
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/contrib/systemd
                  ${CMAKE_CURRENT_SOURCE_DIR}/contrib/logrotate
        DESTINATION share/doc/launcher/examples
        COMPONENT launcher)

# A starter configuration, so that a fresh installation answers `status`
# and `run` names what is left to fill in (main-class). Each file is
# installed only where none is there: an operator's configuration is never
# overwritten, also not by reinstalling or upgrading.
foreach(starter_file bin/launcher.properties etc/jvm.config etc/main.args etc/config.properties
                     etc/node.properties)
  get_filename_component(starter_dir ${starter_file} DIRECTORY)
  install(CODE "
    set(starter_path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${starter_file}\")
    if(EXISTS \"\${starter_path}\" OR IS_SYMLINK \"\${starter_path}\")
      message(STATUS \"Keeping: \${starter_path}\")
    else()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${starter_dir}\" TYPE FILE
           FILES \"${CMAKE_CURRENT_SOURCE_DIR}/starter/${starter_file}\")
    endif()"
    COMPONENT launcher)
endforeach()
# `make uninstall` leaves this marker beside the configuration it keeps; an
# installation is no longer uninstalled.
install(CODE "file(REMOVE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/launcher.uninstalled\")"
        COMPONENT launcher)
# The server's JAR files go here: the class path is lib/*.
install(DIRECTORY DESTINATION lib COMPONENT launcher)
