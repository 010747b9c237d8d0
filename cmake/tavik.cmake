# Build helpers shared by every module.

# Adds every folder under root, one or two levels deep, that has a CMakeLists.txt
# (src/gui and src/gui/sysproxy are both modules). A module's CMakeLists.txt
# never adds its own subfolders.
function(tavik_add_subdirectories root)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${root}/*" "${CMAKE_CURRENT_SOURCE_DIR}/${root}/*/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt" AND NOT child MATCHES "/node_modules/")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# tavik_module(<name> [SOURCES files...] [DEPS targets...])
# A static library tavik_<name> from the listed sources (default: every .cpp
# in the folder), with src/ on the include path so headers read "base/error.h".
function(tavik_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_library(tavik_${name} STATIC ${M_SOURCES})
  target_include_directories(tavik_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(tavik_${name} PUBLIC ${M_DEPS})
endfunction()

# tavik_test(<name> [SOURCES files...] [DEPS targets...] [LABELS labels...])
# One GoogleTest binary per folder of tests; each test case is its own CTest test.
function(tavik_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_executable(${name}_test ${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} tavik_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    TAVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
