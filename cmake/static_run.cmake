# SPDX-License-Identifier: GPL-3.0-or-later
# A static run (cmake/static_link.cmake), for an image that holds run and
# little else.  Every object is built with the hardening flags that
# dpkg-buildflags gives the Debian packages (DEB_BUILD_MAINT_OPTIONS
# hardening=+all), and run is linked with its link flags.
include(cmake/static_link.cmake)

find_program(MYTOOLS_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CXXFLAGS CFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${MYTOOLS_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(hardening_${kind} UNIX_COMMAND "${flags}")
endforeach()
add_compile_options(${hardening_CPPFLAGS} "$<$<COMPILE_LANGUAGE:CXX>:${hardening_CXXFLAGS}>"
                    "$<$<COMPILE_LANGUAGE:C>:${hardening_CFLAGS}>")

# link_run_statically(TARGET OBJECTS): TARGET links OBJECTS' objects, GSL's
# archives and the C library statically, with the packages' link flags.
function(link_run_statically target objects)
  link_statically(${target} ${objects} ${hardening_LDFLAGS})
endfunction()
