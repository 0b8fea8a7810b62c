# The Debian package that `./mirobu.sh package` builds with CPack: what `cmake --install` puts
# under /usr, with its library dependencies found by dpkg-shlibdeps.
set(MIROBU_PACKAGE_CONTACT "Mirobu maintainers <maintainers@mirobu.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
# The package's own revision: the version it has is that of the program, then this, and the first
# entry of data/changelog.Debian names both.
set(MIROBU_DEBIAN_REVISION 1 CACHE STRING "The Debian revision of the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirobu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MIROBU_DEBIAN_REVISION})
set(CPACK_PACKAGE_CONTACT "${MIROBU_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# One string: the lines of a list would be joined with semicolons.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Mirobu sits in the notification area and tells you, at a \
glance, what mail\nis waiting on your POP3 servers and from whom. It lists server, size, sender,\n\
subject and date of every waiting message, tells new mail in a desktop\n\
notification, and never downloads or deletes a message. Japanese interface.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${MIROBU_HOMEPAGE}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The keyring library opens libsecret only at run time, so dpkg-shlibdeps cannot see it; without
# it every password falls back to the settings file.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0")
# Qt's own texts (socket errors, standard buttons) in Japanese; English without them. A keyring
# service to keep the passwords in, as the keyring library itself recommends.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, gnome-keyring | kwalletmanager")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The folders CPack makes itself (usr/) as data/ makes its own: 0755 whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
