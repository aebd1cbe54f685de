# cmake --install: the program in bin/, the core library with its headers
# and a CMake package (find_package(vannorel) gives vannorel::vannorel_core
# and vannorel::vannorel), and, when built, the Python package with its
# extension. cpack -G DEB makes a Debian package of the same files.
include(CMakePackageConfigHelpers)

set(VANNOREL_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/vannorel")

install(TARGETS vannorel vannorel_core EXPORT vannorelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The library's headers with their folders, included as <vannorel/...>
# (<vannorel/vannorel.h> for what most programs need). The command line's
# own headers in src/cli/ are the program's, not the library's.
install(DIRECTORY src/vannorel/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vannorel
  FILES_MATCHING PATTERN "*.h")
install(EXPORT vannorelTargets NAMESPACE vannorel:: DESTINATION ${VANNOREL_CMAKE_INSTALL_DIR})
configure_package_config_file(cmake/vannorelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vannorelConfig.cmake
  INSTALL_DESTINATION ${VANNOREL_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vannorelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vannorelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vannorelConfigVersion.cmake
  DESTINATION ${VANNOREL_CMAKE_INSTALL_DIR})

if(VANNOREL_BUILD_PYTHON)
  install(DIRECTORY python/vannorel/ DESTINATION ${VANNOREL_PYTHON_INSTALL_DIR}/vannorel
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE
    PATTERN "_version.py" EXCLUDE)
  install(TARGETS vannorel_python LIBRARY DESTINATION ${VANNOREL_PYTHON_INSTALL_DIR}/vannorel)
  # The installed package carries the project's version; the companion's
  # command line under the name pip gives it.
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/python_install/_version.py
       CONTENT "version = \"${PROJECT_VERSION}\"\n")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python_install/_version.py
          DESTINATION ${VANNOREL_PYTHON_INSTALL_DIR}/vannorel)
  configure_file(cmake/vannorel-py.in ${CMAKE_CURRENT_BINARY_DIR}/python_install/vannorel-py
                 COPYONLY)
  install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/python_install/vannorel-py
          DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The documentation folder: front page, changes, licence, and the Debian
# package's copyright file.
file(READ LICENSE VANNOREL_LICENSE_TEXT)
configure_file(cmake/debian_copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
install(FILES README.md CHANGELOG.md LICENSE ${CMAKE_CURRENT_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME vannorel)
set(CPACK_PACKAGE_VENDOR "vannorel developers")
# The version is the project's (project(VERSION) in CMakeLists.txt).
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Binaural cues (ILD, ITD, IC, power) of two-channel recordings, per sample")
set(CPACK_PACKAGE_CONTACT "vannorel developers <vannorel@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
find_program(VANNOREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VANNOREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(VANNOREL_BUILD_PYTHON)
  # The extension is built for one interpreter version: Debian's.
  set(vannorel_python_version "${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}")
  math(EXPR vannorel_python_next "${Python_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "python3 (>= ${vannorel_python_version}), python3 (<< ${Python_VERSION_MAJOR}.${vannorel_python_next}), python3-numpy, python3-soundfile")
  # scipy: .mat results, rendering and head tables; plotly: the HTML viewer.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "python3-matplotlib, python3-h5py, python3-scipy, python3-plotly")
endif()
if(VANNOREL_BUILD_OCTAVE)
  # the MEX functions in share/vannorel/matlab load into Octave
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "octave")
endif()
include(CPack)
