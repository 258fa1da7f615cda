# The Debian packages, made by CPack from the install rules (./dev package-linux):
#   quarlo-downloader  both programs: the desktop program (its library and QML module in
#                      lib/quarlo-downloader), quarlo-cli, the desktop entry that handles
#                      quarlodl: links, the icons, the manual page and the shell completions;
#   quarlo-cli         quarlo-cli alone, for machines without a screen: none of the graphics
#                      libraries that the desktop program pulls in.
# CPackConfig.cmake makes the first, CPackConfig-cli.cmake the second. Both compute their library
# dependencies with dpkg-shlibdeps; what the desktop program loads at run time (QML modules) is
# listed below. The desktop entry is registered by the desktop-file-utils trigger on
# /usr/share/applications, so the packages carry no maintainer scripts.

set(QUARLO_PACKAGE_MAINTAINER "Quarlo Downloader <packages@quarlo.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarlo-downloader)
set(CPACK_PACKAGE_VERSION ${QUARLO_VERSION_TEXT})
set(CPACK_PACKAGE_VENDOR "Quarlo Downloader")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop and command-line client for shared netdisk downloads (鲸梭快传)")
set(CPACK_PACKAGE_DESCRIPTION
    "Quarlo Downloader (鲸梭快传) logs in to an extraction service with an access\n"
    "card, extracts a shared netdisk link and downloads its files, each into a\n"
    "resumable .part file. This package holds the desktop program, which handles\n"
    "quarlodl: links, and quarlo-cli, the same client for the command line.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARLO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install scripts see DESTDIR and the final prefix: the desktop entry names /usr/bin, and the
# build machine's own desktop database is left alone.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL cli desktop)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

# The system's authorities, which the connections to the service and the storage servers are
# checked against; and what the desktop program loads at run time (QML modules), which
# dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "ca-certificates, qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, "
    "qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, "
    "qml6-module-qtquick-dialogs, qml6-module-qt-labs-folderlistmodel")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DEPENDS ${CPACK_DEBIAN_PACKAGE_DEPENDS})
# The desktop database (quarlodl: links find the program), a font with Chinese characters,
# xdg-open, which opens a save folder on desktops without a portal of their own, the portal's
# folder picker (where the desktop's Qt theme asks for it), and Qt's Chinese texts for the dialogs
# Qt draws itself where the desktop offers no picker. GTK's picker on GNOME-like desktops comes
# with Qt's GTK theme, which brings GTK itself: suggested only.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "desktop-file-utils, fonts-wqy-microhei | fonts-noto-cjk | fonts-wqy-zenhei, xdg-utils, "
    "qt6-xdgdesktopportal-platformtheme, qt6-translations-l10n")
string(JOIN "" CPACK_DEBIAN_PACKAGE_RECOMMENDS ${CPACK_DEBIAN_PACKAGE_RECOMMENDS})
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-gtk-platformtheme")
# It holds quarlo-cli too: the two packages replace one another.
set(CPACK_DEBIAN_PACKAGE_PROVIDES "quarlo-cli (= ${QUARLO_VERSION_TEXT})")
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "quarlo-cli")
set(CPACK_DEBIAN_PACKAGE_REPLACES "quarlo-cli")

include(CPack)

file(WRITE ${CMAKE_BINARY_DIR}/CPackConfig-cli.cmake "\
# quarlo-cli alone: the package for machines without a screen (cmake/DebianPackage.cmake).
include(\"\${CMAKE_CURRENT_LIST_DIR}/CPackConfig.cmake\")
set(CPACK_PACKAGE_NAME quarlo-cli)
set(CPACK_COMPONENTS_ALL cli)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY \"command-line client for shared netdisk downloads (鲸梭快传)\")
set(CPACK_PACKAGE_DESCRIPTION \"quarlo-cli logs in to an extraction service with an access card, extracts
a shared netdisk link and downloads its files into resumable .part files, on
machines without a screen and from scripts. It needs no graphics library. The
package quarlo-downloader holds the same program beside the desktop program.\")
set(CPACK_DEBIAN_PACKAGE_DEPENDS \"ca-certificates\")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS \"\")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS \"\")
set(CPACK_DEBIAN_PACKAGE_PROVIDES \"\")
set(CPACK_DEBIAN_PACKAGE_CONFLICTS \"quarlo-downloader\")
set(CPACK_DEBIAN_PACKAGE_REPLACES \"quarlo-downloader\")
")
