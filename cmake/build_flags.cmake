# Debian's build flags: the hardening that dpkg-buildflags gives a package with every feature on
# (stack protector, _FORTIFY_SOURCE, format checks, -z relro -z now), with PIE executables, and
# file names in the debugging information relative to the source and build folders, so that two
# builds of the same source in different folders give the same files. The sanitizer and fuzzing
# builds keep their own instrumentation only: _FORTIFY_SOURCE's checked functions would hide
# accesses from AddressSanitizer.

# Every build: paths in the source and build folders written from ".".
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

if(NOT KAVELIN_HARDENING OR KAVELIN_SANITIZE OR KAVELIN_FUZZ)
  return()
endif()

include(CheckPIESupported)
check_pie_supported()

# The flags dpkg-buildflags prints for `kind`, as a list, without the optimisation, the debugging
# and the path rules (the build type and the rule above decide those).
function(kavelin_debian_flags kind out)
  set(options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  if(options STREQUAL "")
    set(options hardening=+all)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${options} ${KAVELIN_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-g[0-9]*|-O[0-9sgz]*|-f(file|debug|macro)-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

find_program(KAVELIN_DPKG_BUILDFLAGS dpkg-buildflags)
if(KAVELIN_DPKG_BUILDFLAGS)
  kavelin_debian_flags(CPPFLAGS kavelin_cppflags)
  kavelin_debian_flags(CXXFLAGS kavelin_cxxflags)
  kavelin_debian_flags(CFLAGS kavelin_cflags)
  kavelin_debian_flags(LDFLAGS kavelin_ldflags)
else()
  # What Debian 12's dpkg-buildflags gives, for a system without it.
  message(STATUS "dpkg-buildflags not found: Debian 12's hardening flags are used")
  set(kavelin_cppflags -Wdate-time -D_FORTIFY_SOURCE=2)
  set(kavelin_cxxflags -fstack-protector-strong -Wformat -Werror=format-security)
  set(kavelin_cflags ${kavelin_cxxflags})
  set(kavelin_ldflags -Wl,-z,relro -Wl,-z,now)
endif()
message(STATUS "Hardening: ${kavelin_cppflags} ${kavelin_cxxflags} ${kavelin_ldflags}")
add_compile_options(${kavelin_cppflags}
                    "$<$<COMPILE_LANGUAGE:CXX>:${kavelin_cxxflags}>"
                    "$<$<COMPILE_LANGUAGE:C>:${kavelin_cflags}>")
add_link_options(${kavelin_ldflags})
