# tolvaren_warnings(target): the project's warning set.
function(tolvaren_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
  if(TOLVAREN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tolvaren_add_library(name SOURCES ... DEPS ...): one static library per module
# folder, public headers beside their sources, included as "module/header.h".
function(tolvaren_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tolvaren_${name} STATIC ${ARG_SOURCES})
  add_library(tolvaren::${name} ALIAS tolvaren_${name})
  target_include_directories(tolvaren_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tolvaren_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tolvaren_warnings(tolvaren_${name})
endfunction()

# tolvaren_add_test(name SOURCES ... DEPS ... LABELS ... [OWN_MAIN]): one
# GoogleTest binary, each test registered with ctest on its own. The shared main
# installs the logger first; OWN_MAIN leaves that to the test.
function(tolvaren_add_test name)
  # RESOURCE_LOCK: tests of this executable never run at the same time as
  # other tests that name the same lock (e.g. a fixed port).
  # DISPLAY: each test runs under an X server and a session bus of its own
  # (tests/test_support/with_display), so windows and tray icons never reach
  # the developer's desktop and display tests can run in parallel.
  # SERIAL: each test runs with no other test beside it, for tests that time
  # what a user waits for (a loaded machine would measure the load).
  cmake_parse_arguments(ARG "OWN_MAIN;DISPLAY;SERIAL" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_DISPLAY)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/test_support/with_display")
    list(APPEND ARG_LABELS display)
  endif()
  if(ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} tolvaren::test_support_base GTest::gtest_main GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} tolvaren::test_main GTest::gtest GTest::gmock)
  endif()
  tolvaren_warnings(${name})
  # Only the properties that are given: an empty value would vanish on the
  # way through discovery and the next property's name would become it.
  set(test_properties TIMEOUT 300)
  if(ARG_RESOURCE_LOCK)
    list(APPEND test_properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_SERIAL)
    list(APPEND test_properties RUN_SERIAL ON)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${test_properties})
  # The labels are set after discovery by a script of our own: handed through
  # gtest_discover_tests, a list of labels arrives as its first label only.
  if(ARG_LABELS)
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_script}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endif()
endfunction()
