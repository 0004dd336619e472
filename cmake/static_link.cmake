# SPDX-License-Identifier: GPL-3.0-or-later
# Programs that hold the C library, GSL and the library's objects
# themselves, so that nothing is loaded when they start (no interpreter, no
# shared object): they run in an image that holds no C library.
# Position-independent (-static-pie) where the toolchain links such a
# program, plain -static elsewhere.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)

find_library(MYTOOLS_GSL_ARCHIVE NAMES libgsl.a REQUIRED)
find_library(MYTOOLS_GSLCBLAS_ARCHIVE NAMES libgslcblas.a REQUIRED)

set(CMAKE_REQUIRED_FLAGS -fPIE)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
check_cxx_source_compiles("int main() { return 0; }" MYTOOLS_LINKS_STATIC_PIE)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

# link_statically(TARGET OBJECTS [LINK_OPTION...]): TARGET links OBJECTS'
# objects, GSL's archives and the C library statically, with the
# LINK_OPTIONs.
function(link_statically target objects)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${objects}>)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/include
                                               ${GSL_INCLUDE_DIRS})
  target_link_libraries(${target} PRIVATE ${MYTOOLS_GSL_ARCHIVE} ${MYTOOLS_GSLCBLAS_ARCHIVE} m)
  if(MYTOOLS_LINKS_STATIC_PIE)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE -static-pie ${ARGN})
  else()
    target_link_options(${target} PRIVATE -static ${ARGN})
  endif()
endfunction()
