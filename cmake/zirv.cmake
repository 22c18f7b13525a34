# zirv_add_test(NAME SOURCES a.cpp ... LIBS lib ... [DESKTOP] [SERIAL] [TIMEOUT s])
#   A GoogleTest executable; every test case becomes a CTest test.
#   Tests without DESKTOP get the label "core": they need no display, sound server or keyring and
#   run in the sanitizer build too. DESKTOP tests get the label "desktop" and run one at a time
#   (they share the X display, the clipboard and the sound server that scripts/test starts).
#   SERIAL tests run alone, with no other test beside them (they load the machine on purpose).
function(zirv_add_test name)
  cmake_parse_arguments(T "DESKTOP;SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(T_DESKTOP AND ZIRV_CORE_ONLY)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZIRV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZIRV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_DESKTOP AND T_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS desktop RESOURCE_LOCK desktop RUN_SERIAL TRUE TIMEOUT ${T_TIMEOUT})
  elseif(T_DESKTOP)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS desktop RESOURCE_LOCK desktop TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS core TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# zirv_library(NAME SOURCES ... [LIBS ...]): a static library of one area; includes are rooted at src/.
function(zirv_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads)
endfunction()
