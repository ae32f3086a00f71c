# Debian packages from this build: `cpack -G DEB` in the build folder (a
# release build: cmake -B build-release -DCMAKE_BUILD_TYPE=Release), one
# package per install component:
#   rowlens          the tool, its man page and bash completion
#   librowlens-dev   the static library, its headers, CMake package and pkg-config file
#   python3-rowlens  the Python module (with ROWLENS_PYTHON)
# The version is the project's with the release stage after a "~", which
# Debian orders before the final release: 0.7.0~beta3 < 0.7.0.

string(REPLACE " " "" stage "${ROWLENS_RELEASE_STAGE}")
if(stage)
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}~${stage}")
else()
  set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rowlens)
# Each package's description starts with its own summary line, not the project's.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "rowlens developers <rowlens@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries that the tool and the module load, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME rowlens)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "lister and reader of @UTF tables
rowlens lists @UTF tables (big-endian binary tables with typed columns,
fixed-width rows, a string table and a data area whose cells can hold
nested tables), writes them as JSON, CSV or TSV, extracts and packs them,
scans any file for the tables inside it, checks and compares them.
This package holds the tool, its man page and its bash completion.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME librowlens-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkg-config, cmake")
set(CPACK_DEBIAN_DEV_DESCRIPTION "library that reads @UTF tables (development files)
The rowlens library reads, lists, queries, scans, checks and packs @UTF
tables, the format that the rowlens tool shows.
This package holds the static library, its C++ headers, a CMake package
(find_package(rowlens)) and a pkg-config file (rowlens).")

if(ROWLENS_PYTHON_BUILT)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-rowlens)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The module is built for one version of Python, the one found.
  math(EXPR next_minor "${ROWLENS_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${ROWLENS_PYTHON_VERSION}), python3 (<< ${ROWLENS_PYTHON_VERSION_MAJOR}.${next_minor})")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS python3-numpy)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module that reads @UTF tables
The module rowlens opens @UTF tables through the rowlens library: their
header, columns and rows as Python values, a column as a NumPy array, and
the scan of a file for the tables inside it.")
endif()

include(CPack)
