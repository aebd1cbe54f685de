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
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  install(TARGETS vannorel_python LIBRARY DESTINATION ${VANNOREL_PYTHON_INSTALL_DIR}/vannorel)
endif()

set(CPACK_PACKAGE_NAME vannorel)
set(CPACK_PACKAGE_VENDOR "vannorel developers")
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
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib, python3-h5py")
endif()
include(CPack)
