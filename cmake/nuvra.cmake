set(NUVRA_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# The product's own code builds without a warning: one fails its build (tests and benches
# only warn).
option(NUVRA_WERROR "Treat warnings in src/ as errors" ON)
set(NUVRA_PRODUCT_WARNINGS ${NUVRA_WARNINGS})
# At -O3, GCC 12 reports sizes, bounds and overlaps it invents inside libstdc++'s own string
# copies (inlined std::string::replace and operator+): known false positives of that
# compiler, left out there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND NUVRA_PRODUCT_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
endif()
if(NUVRA_WERROR)
  list(APPEND NUVRA_PRODUCT_WARNINGS -Werror)
endif()

# nuvra_library(<folder> [DEPS targets...])
# Builds every .cpp under src/<folder>/ (recursively, skipping nested folders that have a
# CMakeLists.txt of their own) into the static library nuvra_<folder with / as _>.
function(nuvra_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  string(REPLACE "/" "_" name "nuvra_${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_compile_options(${name} PRIVATE ${NUVRA_PRODUCT_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# nuvra_tests(<folder> [DEPS targets...])
# One test program per folder of tests/: every *_test.cpp under tests/<folder>/.
function(nuvra_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" name "${folder}_tests")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${NUVRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} nuvra_test_support GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE NUVRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" NUVRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${folder})
endfunction()
