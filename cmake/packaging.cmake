# `make package` (cpack -G DEB): three Debian packages, split as Debian splits
# a library, all installed under /usr:
#   libkorvix0     (component runtime)   libkorvix.so.0
#   libkorvix-dev  (component dev)       korvix/korvix.h, libkorvix.so, the CMake package, korvix.pc,
#                                        share/korvix/document.schema.json
#   korvix         (component programs)  the window, the command-line tools, desktop entry, icon
set(CPACK_PACKAGE_NAME korvix)
set(CPACK_PACKAGE_VENDOR "Korvix developers")
set(CPACK_PACKAGE_CONTACT "Korvix developers <korvix@localhost>")
# Each component description starts with its own summary line.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL runtime dev programs)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Lets dpkg-shlibdeps resolve libkorvix.so.0 for packages that link it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libkorvix${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Plain text from HWP documents (shared library)\n\
libkorvix reads the text of documents of the HWP word-processor format (the flat\n\
HWP 3.0 files, the HWP 5.0 files kept in a Compound File Binary container and\n\
the HWPX packages of XML parts) and lists, reads and writes the streams of compound files.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkorvix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkorvix${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Plain text from HWP documents (development files)\n\
The header korvix/korvix.h, the CMake package (find_package(Korvix CONFIG),\n\
target Korvix::korvix) and korvix.pc for pkg-config.")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME korvix)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION text)
# Korean text needs a CJK font; Qt falls back to X11 (XWayland) without its
# Wayland plugin.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-nanum")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SUGGESTS qt6-wayland)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
  "Plain text from HWP 3.0, HWP 5.0 and HWPX documents\n\
Korvix shows the plain text of documents of the HWP word-processor format: the flat\n\
HWP 3.0 files, the HWP 5.0 files kept in a Compound File Binary container and the\n\
HWPX packages of XML parts. The package holds the one-window desktop program korvix and the command-line tools.")

# Every package carries the licence and the notice on its data tables.
foreach(component runtime dev programs)
  if(component STREQUAL "runtime")
    set(package "libkorvix${PROJECT_VERSION_MAJOR}")
  elseif(component STREQUAL "dev")
    set(package libkorvix-dev)
  else()
    set(package korvix)
  endif()
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/NOTICE
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

include(CPack)
