# The Debian packages, one per install component, made by `cpack -G DEB` (in the build folder,
# or with `--config build/CPackConfig.cmake`; they and CPack's staging folder go to the build
# folder). Each package is declared below with kavelin_debian_package(); an install() rule
# without a COMPONENT belongs to kavelin-guard. Library dependencies come from dpkg-shlibdeps.
set(CPACK_PACKAGE_VENDOR Ostrane)
set(CPACK_PACKAGE_CONTACT "Ostrane <kavelin@ostrane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kavelin-guard)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The guard's own libraries are opened by path, not linked, and have no soname; libkavelin1's
# shlibs and symbols files are written below.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# At packaging time, what dh_strip removes besides the symbols.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/strip_notes.cmake)

# Days since 1970-01-01 of a proleptic Gregorian date.
function(kavelin_days_since_epoch year month day out)
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 9")
  else()
    math(EXPR month "${month} - 3")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

# The seconds since the epoch and the RFC 5322 time stamp (as a Debian changelog's trailer gives
# it) of midnight UTC on a YYYY-MM-DD date.
function(kavelin_date_stamps date epoch_out stamp_out)
  string(REGEX MATCH "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$" _ "${date}")
  set(year ${CMAKE_MATCH_1})
  set(day_text ${CMAKE_MATCH_3})
  math(EXPR month "1${CMAKE_MATCH_2} - 100")
  math(EXPR day "1${CMAKE_MATCH_3} - 100")
  kavelin_days_since_epoch(${year} ${month} ${day} days)
  math(EXPR epoch "${days} * 86400")
  math(EXPR weekday "(${days} + 4) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  math(EXPR month "${month} - 1")
  list(GET months ${month} month_name)
  set(${epoch_out} ${epoch} PARENT_SCOPE)
  set(${stamp_out} "${weekday_name}, ${day_text} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# The Debian changelog of `source`, made from NEWS.md (one entry per heading, one item per "- "
# line), and the release's time in seconds since the epoch: the top entry's date, which must be
# this version's.
function(kavelin_changelog_from_news source changelog_out epoch_out)
  set(heading "^## ([^ ]+) \\(([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])\\)$")
  file(STRINGS ${CMAKE_SOURCE_DIR}/NEWS.md lines)
  set(changelog "")
  set(trailer "")
  set(epoch "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
      if(NOT line MATCHES "${heading}")
        message(FATAL_ERROR "NEWS.md: a heading that is not '## VERSION (YYYY-MM-DD)': ${line}")
      endif()
      set(version ${CMAKE_MATCH_1})
      kavelin_date_stamps(${CMAKE_MATCH_2} entry_epoch stamp)
      if(epoch STREQUAL "")
        if(NOT version STREQUAL PROJECT_VERSION)
          message(FATAL_ERROR "NEWS.md: the top entry is for ${version}, the project's version is ${PROJECT_VERSION}")
        endif()
        set(epoch ${entry_epoch})
      endif()
      string(APPEND changelog "${trailer}${source} (${version}) unstable; urgency=medium\n\n")
      set(trailer "\n -- ${CPACK_PACKAGE_CONTACT}  ${stamp}\n\n")
    elseif(NOT trailer STREQUAL "" AND line MATCHES "^- (.*)$")
      string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
    elseif(NOT trailer STREQUAL "" AND line MATCHES "^  (.*)$")
      string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(epoch STREQUAL "")
    message(FATAL_ERROR "NEWS.md has no entry")
  endif()
  string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
  set(${changelog_out} "${changelog}${trailer}" PARENT_SCOPE)
  set(${epoch_out} ${epoch} PARENT_SCOPE)
endfunction()

kavelin_changelog_from_news(${CPACK_DEBIAN_PACKAGE_SOURCE} kavelin_changelog KAVELIN_RELEASE_EPOCH)
set(kavelin_debian_folder ${CMAKE_BINARY_DIR}/debian)
file(CONFIGURE OUTPUT ${kavelin_debian_folder}/changelog CONTENT "${kavelin_changelog}" @ONLY)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/NEWS.md)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/cpack_project.cmake.in
               ${kavelin_debian_folder}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${kavelin_debian_folder}/cpack_project.cmake)

# The copyright file in Debian's machine-readable form, naming the copies that the programs
# carry of the libraries they are linked with statically.
set(KAVELIN_EMBEDDED_COMMENT "")
set(KAVELIN_EMBEDDED_LICENSES "")
if(KAVELIN_STATIC_RUNTIME)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/embedded-comment.txt KAVELIN_EMBEDDED_COMMENT)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/embedded-licenses.txt KAVELIN_EMBEDDED_LICENSES)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${kavelin_debian_folder}/copyright @ONLY)

set(CPACK_COMPONENTS_ALL "")
# One Debian package: the install component of that name and its settings. Its documentation
# folder gets the copyright file, the changelog and the DOCS (compressed), and the EXAMPLES in
# examples/. SUMMARY is the description's first line, DESCRIPTION the rest (lines of at most 79
# columns); DEPENDS, RECOMMENDS and SUGGESTS are lists of Debian relations, added to what
# dpkg-shlibdeps finds.
function(kavelin_debian_package name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SECTION;SUMMARY;DESCRIPTION"
                        "DEPENDS;RECOMMENDS;SUGGESTS;DOCS;EXAMPLES")
  string(TOUPPER ${name} key)
  set(CPACK_DEBIAN_${key}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${key}_DESCRIPTION "${arg_SUMMARY}\n${arg_DESCRIPTION}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${key}_PACKAGE_SECTION ${arg_SECTION} PARENT_SCOPE)
  foreach(field DEPENDS RECOMMENDS SUGGESTS)
    if(arg_${field})
      string(JOIN ", " relations ${arg_${field}})
      set(CPACK_DEBIAN_${key}_PACKAGE_${field} "${relations}" PARENT_SCOPE)
    endif()
  endforeach()

  set(folder ${kavelin_debian_folder}/${name})
  kavelin_gzipped_copy(${kavelin_debian_folder}/changelog ${folder} changelog)
  set(docs ${changelog})
  foreach(doc IN LISTS arg_DOCS)
    kavelin_gzipped_copy(${doc} ${folder} compressed)
    list(APPEND docs ${compressed})
  endforeach()
  add_custom_target(debian-docs-${name} ALL DEPENDS ${docs})
  set(destination ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name})
  install(FILES ${kavelin_debian_folder}/copyright ${docs} DESTINATION ${destination} COMPONENT ${name})
  if(arg_EXAMPLES)
    install(FILES ${arg_EXAMPLES} DESTINATION ${destination}/examples COMPONENT ${name})
  endif()
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${name} PARENT_SCOPE)
endfunction()

kavelin_debian_package(kavelin-guard
  SECTION utils
  SUMMARY "undoes what the Kavelin remote-control application left muted or off"
  DESCRIPTION "KavelinGuard is started by the Kavelin main application and outlives it:
when the application ends without an orderly quit, the guard unmutes the output
elements it had muted, restores the volumes it had lowered and switches
Bluetooth back on. On Linux it restores the desktop's sound server (PulseAudio
or PipeWire) and switches BlueZ's default adapter back on, or, with
KAVELIN_SIMULATOR=1, works on a simulated audio system and Bluetooth
controller, which the kavelin-sim tool sets up and shows."
  # The guard restores the desktop's sound server through either (Debian 12's desktops run
  # PipeWire's). BlueZ is only suggested: it brings udev and kmod, which nothing else here needs,
  # and a machine without Bluetooth has nothing for it to switch. The simulator needs neither.
  RECOMMENDS "pipewire-pulse | pulseaudio"
  SUGGESTS bluez
  DOCS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/embedding.md
  EXAMPLES ${CMAKE_SOURCE_DIR}/examples/main_application.c ${CMAKE_SOURCE_DIR}/examples/main_application.py)

# The main application's side: the library, its development files and its Python module, each
# tied to the same version of the others.
set(kavelin_same_library "libkavelin1 (= ${PROJECT_VERSION})")
kavelin_debian_package(libkavelin1
  SECTION libs
  SUMMARY "library for applications that embed KavelinGuard"
  DESCRIPTION "libkavelin is the main application's side of KavelinGuard: it starts the
guard as the application's child, records in the preferences suite what the
application mutes, lowers or switches off, removes what it has undone, and
tells the guard of an orderly quit or a handover, with the guard's own code
for the stored form, the locks and the atomic replacement of each file.
.
This package holds the shared library."
  RECOMMENDS "kavelin-guard (= ${PROJECT_VERSION})")
kavelin_debian_package(libkavelin-dev
  SECTION libdevel
  SUMMARY "library for applications that embed KavelinGuard - development files"
  DESCRIPTION "libkavelin is the main application's side of KavelinGuard: it starts the
guard as the application's child and records what the application changes, so
that the guard can undo it after a crash.
.
This package holds the C header, the link to the library and the pkg-config
file (module kavelin)."
  DEPENDS "${kavelin_same_library}")
kavelin_debian_package(python3-kavelin
  SECTION python
  SUMMARY "Python module for applications that embed KavelinGuard"
  DESCRIPTION "libkavelin is the main application's side of KavelinGuard: it starts the
guard as the application's child and records what the application changes, so
that the guard can undo it after a crash.
.
This package holds the Python 3 module kavelin, a ctypes binding of the
library with nothing to compile."
  DEPENDS "python3:any" "${kavelin_same_library}")
# libkavelin1's control files, as dh_makeshlibs would make them: shlibs (a program built against
# this version runs with any later one), a symbols file listing each
# exported function with the version that brought it (every one of the script's first node:
# 1.0: the header's functions, which are what the version script exports), and the ldconfig
# trigger. CPack would call ldconfig from a postinst and a postrm of its
# own, which Debian has replaced by the trigger; naming both scripts among the extra control
# files (there are none, and cpack says it found none) keeps it from writing them.
file(STRINGS ${CMAKE_SOURCE_DIR}/libkavelin/include/kavelin.h kavelin_functions REGEX "^[a-z].* kavelin_[a-z_]+\\(")
set(kavelin_symbols "libkavelin.so.1 libkavelin1 #MINVER#\n* Build-Depends-Package: libkavelin-dev\n")
string(APPEND kavelin_symbols " KAVELIN_1@KAVELIN_1 1.0\n")
foreach(line IN LISTS kavelin_functions)
  string(REGEX MATCH "kavelin_[a-z_]+" symbol "${line}")
  string(APPEND kavelin_symbols " ${symbol}@KAVELIN_1 1.0\n")
endforeach()
set(kavelin_control ${kavelin_debian_folder}/libkavelin1-control)
file(WRITE ${kavelin_control}/shlibs "libkavelin 1 libkavelin1 (>= ${PROJECT_VERSION})\n")
file(WRITE ${kavelin_control}/symbols "${kavelin_symbols}")
file(WRITE ${kavelin_control}/triggers "activate-noawait ldconfig\n")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/libkavelin/include/kavelin.h)
set(CPACK_DEBIAN_LIBKAVELIN1_PACKAGE_CONTROL_EXTRA
    ${kavelin_control}/shlibs ${kavelin_control}/symbols ${kavelin_control}/triggers ${kavelin_control}/none/postinst ${kavelin_control}/none/postrm)
# Python alone: the library it loads comes from libkavelin1, whatever the architecture.
set(CPACK_DEBIAN_PYTHON3-KAVELIN_PACKAGE_ARCHITECTURE all)

include(CPack)
