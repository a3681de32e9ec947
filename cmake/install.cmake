# Installation layout, used by `make install PREFIX=...` (cmake --install):
#
#   PREFIX/bin/linux-amd64/launcher    the static launcher binary (stripped
#                                      by `make install` and `make dist`,
#                                      which use cmake --install --strip)
#   PREFIX/bin/launcher                the POSIX-sh wrapper; also the marker
#                                      by which the binary finds PREFIX
#   PREFIX/share/man/man1/launcher.1   the manual page
#   PREFIX/share/bash-completion/completions/launcher
#   PREFIX/share/doc/launcher/         README.md and the service examples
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
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/doc/launcher.1
        DESTINATION share/man/man1
        COMPONENT launcher)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/contrib/bash-completion/launcher
        DESTINATION share/bash-completion/completions
        COMPONENT launcher)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md
        DESTINATION share/doc/launcher
        COMPONENT launcher)
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/contrib/systemd
        DESTINATION share/doc/launcher/examples
        COMPONENT launcher)
