# One test executable per library folder, built from the *_test.cc files that
# sit beside the code they test.
#
# The tests' own code is compiled without optimisation, in the optimised
# build too: it is not what ships (the libraries they test keep the build's
# flags), and -O0 halves the time these files take to compile, which the
# asio and beast templates they instantiate dominate.
function(vigla_add_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE -O0)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
