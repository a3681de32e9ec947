# The sanitizer build's reports. The launcher's sanitizer options are
# compiled in rather than passed in ASAN_OPTIONS/UBSAN_OPTIONS, which would
# reach Java through the environment the launcher hands on. Every report,
# the detached copy's included, lands in one directory of the build tree,
# which the test run empties first and scans last. The unit tests report
# there too, their child processes included.
set(LAUNCHER_SANITIZER_REPORTS ${CMAKE_BINARY_DIR}/sanitizer-reports)
file(MAKE_DIRECTORY ${LAUNCHER_SANITIZER_REPORTS})
target_sources(launcher PRIVATE tests/sanitizer/sanitizer_options.cc)
if(TARGET launcher_tests)
  target_sources(launcher_tests PRIVATE tests/sanitizer/sanitizer_options.cc)
endif()
set_source_files_properties(tests/sanitizer/sanitizer_options.cc PROPERTIES
  COMPILE_DEFINITIONS "LAUNCHER_SANITIZER_REPORTS=\"${LAUNCHER_SANITIZER_REPORTS}\"")

if(BUILD_TESTING)
  set(check ${CMAKE_CURRENT_SOURCE_DIR}/tests/sanitizer/check_reports.py)
  add_test(NAME sanitizer_reports_clear
           COMMAND ${Python3_EXECUTABLE} ${check} --clear ${LAUNCHER_SANITIZER_REPORTS})
  add_test(NAME sanitizer_reports
           COMMAND ${Python3_EXECUTABLE} ${check} ${LAUNCHER_SANITIZER_REPORTS})
  # Each reads or empties one directory: a second or less.
  set_tests_properties(sanitizer_reports_clear PROPERTIES FIXTURES_SETUP sanitizer_reports TIMEOUT 60)
  set_tests_properties(sanitizer_reports PROPERTIES FIXTURES_CLEANUP sanitizer_reports TIMEOUT 60)
  get_property(all_tests DIRECTORY PROPERTY TESTS)
  list(REMOVE_ITEM all_tests sanitizer_reports_clear sanitizer_reports)
  set_tests_properties(${all_tests} PROPERTIES FIXTURES_REQUIRED sanitizer_reports)
endif()
