# vannorel_core_pic: the core's sources compiled once more as
# position-independent code, for the modules loaded into another program
# (the Python extension, the MEX functions); the program's own build stays
# as it is. Defined once, by the first folder that includes this file; each
# source keeps the per-file options it has in vannorel_core.
if(NOT TARGET vannorel_core_pic)
  get_target_property(vannorel_core_sources vannorel_core SOURCES)
  set(vannorel_core_files)
  foreach(source IN LISTS vannorel_core_sources)
    if(IS_ABSOLUTE "${source}")
      set(file "${source}")
    else()
      set(file "${PROJECT_SOURCE_DIR}/${source}")
    endif()
    get_source_file_property(options "${file}" DIRECTORY "${PROJECT_SOURCE_DIR}" COMPILE_OPTIONS)
    if(options)
      set_source_files_properties("${file}" PROPERTIES COMPILE_OPTIONS "${options}")
    endif()
    list(APPEND vannorel_core_files "${file}")
  endforeach()

  add_library(vannorel_core_pic STATIC ${vannorel_core_files})
  target_include_directories(vannorel_core_pic PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(vannorel_core_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(vannorel_core_pic PUBLIC Threads::Threads)  # the band threads
endif()
