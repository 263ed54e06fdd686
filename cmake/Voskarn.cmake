# The warnings of every library, program and test suite.
set(VOSKARN_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# With -Werror, two warnings stay warnings: missing-field-initializers fires on every designated initializer
# that leaves members at their defaults (the way records are written here), and g++ 12 reports
# mismatched-new-delete on the frames of coroutines, which it allocates and frees itself. They sit only in
# the -Werror set so the plain build's flags, and with them its compiler cache, stay as they are.
set(VOSKARN_WERROR_FLAGS -Werror -Wno-missing-field-initializers -Wno-mismatched-new-delete)

# voskarn_warnings(<target>): the warnings of the project's own code on a target (a library, a program, a test
# suite or a benchmark), errors under VOSKARN_WERROR.
function(voskarn_warnings target)
  target_compile_options(${target} PRIVATE ${VOSKARN_WARNINGS} "$<$<BOOL:${VOSKARN_WERROR}>:${VOSKARN_WERROR_FLAGS}>")
endfunction()

# voskarn_library(NAME <name> DEPS <targets...>)
# One static library per layer under src/ (a folder, or a nested folder that is a layer of its own); sources
# are globbed so that new files need no list edits.
function(voskarn_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A program's entry point stays out of its library.
  list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  # A nested folder with a CMakeLists.txt of its own is a library of its own (none today): its
  # sources are not this one's.
  file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(nested IN LISTS nested_lists)
    get_filename_component(nested_dir ${nested} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  set(target voskarn_${ARG_NAME})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    voskarn_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Test binaries run case by case only (see voskarn_test).
set(VOSKARN_CASE_BY_CASE_ONLY adm git ops)

# voskarn_test(<module> DEPS <targets...>)
# One GoogleTest executable per directory under tests/.
function(voskarn_test module)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target test_${module})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} voskarn_test_support voskarn_test_main GTest::gtest GTest::gmock)
  voskarn_warnings(${target})
  target_compile_definitions(${target} PRIVATE
    VOSKARN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    VOSKARN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Suites that highlight find the highlighting module beside their own binary, as the programs do.
  add_dependencies(${target} voskarn_highlight_module)
  add_custom_command(TARGET ${target} POST_BUILD COMMAND ${CMAKE_COMMAND} -E create_symlink
    $<TARGET_FILE:voskarn_highlight_module> $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_NAME:voskarn_highlight_module>)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS ${module})
  # The whole binary once more in one process: fixtures whose cases collide on rows, names or files when
  # they share a process fail here, while each case alone passes. The suites whose whole run takes minutes
  # (servers, git and a database per case) are left to the case-by-case run to keep the test run short.
  if(NOT module IN_LIST VOSKARN_CASE_BY_CASE_ONLY)
    add_test(NAME ${target}.AllCasesInOneProcess COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target}.AllCasesInOneProcess PROPERTIES TIMEOUT 1200 LABELS "${module};one-process")
  endif()
endfunction()
