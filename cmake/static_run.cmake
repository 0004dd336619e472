# SPDX-License-Identifier: GPL-3.0-or-later
# A static run: the C library, GSL and the library's objects in the program
# itself, so that nothing is loaded when it starts (no interpreter, no shared
# object), for an image that holds run and little else.  Position-independent
# (-static-pie) where the toolchain links such a program, plain -static
# elsewhere.  Every object is built with the hardening flags that
# dpkg-buildflags gives the Debian packages (DEB_BUILD_MAINT_OPTIONS
# hardening=+all), and run is linked with its link flags.
include(CheckCXXSourceCompiles)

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

find_library(MYTOOLS_GSL_ARCHIVE NAMES libgsl.a REQUIRED)
find_library(MYTOOLS_GSLCBLAS_ARCHIVE NAMES libgslcblas.a REQUIRED)

set(CMAKE_REQUIRED_FLAGS -fPIE)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
check_cxx_source_compiles("int main() { return 0; }" MYTOOLS_LINKS_STATIC_PIE)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

# link_run_statically(TARGET OBJECTS): TARGET links OBJECTS' objects, GSL's
# archives and the C library statically.
function(link_run_statically target objects)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${objects}>)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/include
                                               ${GSL_INCLUDE_DIRS})
  target_link_libraries(${target} PRIVATE ${MYTOOLS_GSL_ARCHIVE} ${MYTOOLS_GSLCBLAS_ARCHIVE} m)
  if(MYTOOLS_LINKS_STATIC_PIE)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE -static-pie ${hardening_LDFLAGS})
  else()
    target_link_options(${target} PRIVATE -static ${hardening_LDFLAGS})
  endif()
endfunction()
