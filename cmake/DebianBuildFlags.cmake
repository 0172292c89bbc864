# The compiler and linker flags Debian builds its packages with, all of
# dpkg-buildflags' hardening included (stack protector, fortify, RELRO with
# BIND_NOW, PIE, and the architecture's control-flow protection), for the
# architecture this build is for. Without -g (the package is stripped) and
# without their -ffile-prefix-map: the project's own maps this folder.
set(vigla_deb_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
                  OUTPUT_VARIABLE vigla_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND vigla_deb_env DEB_HOST_ARCH=${vigla_deb_arch})
endif()
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${vigla_deb_env} dpkg-buildflags --get ${kind}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE vigla_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(vigla_flags UNIX_COMMAND "${vigla_flags}")
  list(REMOVE_ITEM vigla_flags -g)
  list(FILTER vigla_flags EXCLUDE REGEX "^-ffile-prefix-map=")
  if(kind STREQUAL "LDFLAGS")
    add_link_options(${vigla_flags})
  else()
    add_compile_options(${vigla_flags})
  endif()
endforeach()
