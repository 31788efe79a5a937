# vorn_test(<name> SOURCES ... [LIBS ...]): one GoogleTest program, its cases registered with ctest.
# Tests that need ../shared/data find it through the VORN_SHARED_DATA environment variable.
get_filename_component(VORN_SHARED_DATA "${CMAKE_SOURCE_DIR}/../shared/data" ABSOLUTE)
# vorn_unit_tests builds just the test programs labelled unit (what `ctest -L unit` runs).
add_custom_target(vorn_unit_tests)
function(vorn_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VORN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if("unit" IN_LIST T_LABELS)
    add_dependencies(vorn_unit_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}"
    ENVIRONMENT "VORN_SHARED_DATA=${VORN_SHARED_DATA};VORN_SOURCE_DIR=${CMAKE_SOURCE_DIR};VORN_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# vorn_bench(<name> SOURCES ... [LIBS ...])
function(vorn_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
endfunction()
