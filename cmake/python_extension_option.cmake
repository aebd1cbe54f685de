# VANNOREL_BUILD_PYTHON: the Python extension vannorel._core. On by default
# in native builds where pybind11 and Debian's interpreter's headers are
# found, off in cross builds (the extension is for the build machine's
# interpreter).
if(NOT CMAKE_CROSSCOMPILING)
  # The python3 first on PATH may be another interpreter than Debian's, whose
  # packages (numpy, soundfile) the companion uses.
  if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Interpreter the extension is built for")
  endif()
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 CONFIG QUIET)
endif()
if(pybind11_FOUND)
  set(vannorel_python_default ON)
else()
  set(vannorel_python_default OFF)
endif()
option(VANNOREL_BUILD_PYTHON "Build the Python extension vannorel._core (needs pybind11)"
       ${vannorel_python_default})
if(VANNOREL_BUILD_PYTHON AND NOT pybind11_FOUND)
  message(FATAL_ERROR "VANNOREL_BUILD_PYTHON needs pybind11 (Debian: pybind11-dev python3-pybind11)")
endif()
# Where the Python package goes below the install prefix: Debian's
# interpreter looks in lib/python3/dist-packages of /usr.
set(VANNOREL_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
    "Install folder of the Python package, below the prefix")
