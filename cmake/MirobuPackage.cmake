# The Debian package that `./mirobu.sh package` builds with CPack: what `cmake --install` puts
# under /usr, with its library dependencies found by dpkg-shlibdeps.
set(MIROBU_PACKAGE_CONTACT "Mirobu maintainers <maintainers@mirobu.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirobu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MIROBU_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# One string: the lines of a list would be joined with semicolons.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Mirobu sits in the notification area and tells you, at a \
glance, what mail\nis waiting on your POP3 servers and from whom. It lists server, size, sender,\n\
subject and date of every waiting message, tells new mail in a desktop\n\
notification, and never downloads or deletes a message. Japanese interface.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own texts (socket errors, standard buttons) in Japanese; English without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
