# Fault tests: faults injected through the test-only storage hook, and real
# faults (limits, a full filesystem, files over 2 GiB) caused around the
# built program. Linux only: they use fork, rlimits and mount namespaces.
# Left out of cross builds, whose program runs under an emulator.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING)
  return()
endif()

# The same sources as vannorel_core and vannorel_cli, with the storage hook
# compiled in. The shipped program never links this library.
get_target_property(core_sources vannorel_core SOURCES)
get_target_property(cli_sources vannorel_cli SOURCES)
get_target_property(core_dir vannorel_core SOURCE_DIR)
list(APPEND core_sources ${cli_sources})
list(TRANSFORM core_sources PREPEND "${core_dir}/")
add_library(vannorel_core_fault_hooks STATIC ${core_sources})
target_include_directories(vannorel_core_fault_hooks PUBLIC ${core_dir}/src)
target_compile_definitions(vannorel_core_fault_hooks PUBLIC VANNOREL_FAULT_HOOKS)

add_executable(fault_storage_test fault_storage_test.cpp)
add_executable(fault_files_test fault_program_test.cpp fault_mounts_test.cpp)
add_executable(fault_large_test fault_large_test.cpp)
foreach(name fault_storage_test fault_files_test fault_large_test)
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE VANNOREL_PROGRAM="$<TARGET_FILE:vannorel>")
  add_dependencies(${name} vannorel)
endforeach()
target_link_libraries(fault_storage_test PRIVATE vannorel_core_fault_hooks)
# Its expected ILD values use the program's logarithm.
target_link_libraries(fault_large_test PRIVATE vannorel_core)

# The program that pauses in the middle of writing its cue file, so that the
# signal tests can interrupt it there.
add_executable(paused_cue_write paused_cue_write.cpp)
target_link_libraries(paused_cue_write PRIVATE vannorel_core_fault_hooks)
add_dependencies(fault_files_test paused_cue_write)
target_compile_definitions(fault_files_test PRIVATE
  VANNOREL_PAUSED_PROGRAM="$<TARGET_FILE:paused_cue_write>")
gtest_discover_tests(fault_storage_test DISCOVERY_MODE PRE_TEST)
gtest_discover_tests(fault_files_test DISCOVERY_MODE PRE_TEST)
# Two runs of about 6 GiB and 4 GiB of output each: one at a time, never
# beside other tests.
gtest_discover_tests(fault_large_test DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS long RUN_SERIAL TRUE TIMEOUT 900)
