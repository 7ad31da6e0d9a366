# `make package` (cpack -G DEB): Debian packages, split as Debian splits a
# library, all installed under /usr:
#   libkorvix0     (component runtime)   libkorvix.so.0
#   libkorvix-dev  (component dev)       korvix/korvix.h, libkorvix.so, the CMake package, korvix.pc,
#                                        share/korvix/document.schema.json
#   korvix         (component programs)  the window, the command-line tools, desktop entry, icon
#   python3-korvix (component python)    the module korvix for Debian's python3, over libkorvix.so.0
#                                        (only when the tree builds the module for /usr/bin/python3)
set(CPACK_PACKAGE_NAME korvix)
set(CPACK_PACKAGE_VENDOR "Korvix developers")
set(CPACK_PACKAGE_CONTACT "Korvix developers <korvix@localhost>")
# Each component description starts with its own summary line.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL runtime dev programs)
if(TARGET korvix_python_deb)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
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

# The extension uses libkorvix's unpublished UTF-16 entry points, so it needs
# exactly the library it was built with (dpkg-shlibdeps adds the same through
# the shlibs policy "="); its file name carries the ABI of one python3 version.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-korvix)
# dpkg-shlibdeps finds libkorvix.so.0 in the build tree; the dependency on its
# package is the one below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "libkorvix${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), python3 (>= ${KORVIX_PYTHON_DEB_VERSION}~), python3 (<< ${KORVIX_PYTHON_DEB_NEXT})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed")
# Byte-compiles the package's files on installation and removes them again, as
# Debian's Python packages do.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/python3-korvix/postinst ${CMAKE_CURRENT_SOURCE_DIR}/cmake/python3-korvix/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "Plain text from HWP documents (Python 3 module)\n\
The module korvix reads the text of documents of the HWP word-processor format (HWP 3.0,\n\
HWP 5.0 and HWPX) from paths or bytes, and lists, reads and writes the streams of compound\n\
files, with the GIL released while it reads. korvix.dask extracts many documents on a cluster.")

# Every package carries the licence and the notice on its data tables.
foreach(component ${CPACK_COMPONENTS_ALL})
  if(component STREQUAL "runtime")
    set(package "libkorvix${PROJECT_VERSION_MAJOR}")
  elseif(component STREQUAL "dev")
    set(package libkorvix-dev)
  elseif(component STREQUAL "python")
    set(package python3-korvix)
  else()
    set(package korvix)
  endif()
  set(only_component "")
  if(component STREQUAL "python")
    set(only_component EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/NOTICE
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} ${only_component})
endforeach()

include(CPack)
