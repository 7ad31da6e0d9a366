# `make package` (cpack -G DEB): one Debian package with the window, the
# command-line tools, the desktop entry and the icon, installed under /usr.
set(CPACK_PACKAGE_NAME korvix)
set(CPACK_PACKAGE_VENDOR "Korvix developers")
set(CPACK_PACKAGE_CONTACT "Korvix developers <korvix@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Plain text from HWP 3.0 and HWP 5.0 documents")
set(CPACK_PACKAGE_DESCRIPTION
  "Korvix shows the plain text of documents of the HWP word-processor format, both the flat\n\
HWP 3.0 files and the HWP 5.0 files kept in a Compound File Binary container. The package\n\
holds the one-window desktop program korvix and the command-line tools.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; Korean text needs a CJK font.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-nanum")
# Qt falls back to X11 (XWayland) without its Wayland plugin.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS qt6-wayland)

include(CPack)
