# Run by `cmake --install` after the shared library is in place. When the
# library went into a folder the dynamic linker searches (/usr/local on
# Debian), the linker's cache learns its soname now, as a package's trigger
# does; otherwise the tool would exit 127 until someone ran ldconfig.
# Staged installs (DESTDIR, the packages) and other prefixes are left alone:
# those callers point the linker at the library themselves.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
set(mirabon_installed_libdir "${CMAKE_INSTALL_PREFIX}/${MIRABON_INSTALL_LIBDIR}")
find_program(mirabon_ldconfig ldconfig PATHS /sbin /usr/sbin NO_CACHE)
if(NOT mirabon_ldconfig OR NOT IS_DIRECTORY "${mirabon_installed_libdir}")
  return()
endif()
# The folders ldconfig scans, one "FOLDER: (from ...)" line each; nothing is changed.
execute_process(COMMAND "${mirabon_ldconfig}" -v -N -X OUTPUT_VARIABLE mirabon_scanned ERROR_QUIET)
string(REGEX MATCHALL "(^|\n)/[^:\n]*:" mirabon_scanned "${mirabon_scanned}")
file(REAL_PATH "${mirabon_installed_libdir}" mirabon_wanted)
set(mirabon_searched OFF)
foreach(folder IN LISTS mirabon_scanned)
  string(REGEX REPLACE "^\n|:$" "" folder "${folder}")
  if(IS_DIRECTORY "${folder}")
    file(REAL_PATH "${folder}" folder)
    if(folder STREQUAL mirabon_wanted)
      set(mirabon_searched ON)
    endif()
  endif()
endforeach()
if(NOT mirabon_searched)
  return()
endif()
execute_process(COMMAND "${mirabon_ldconfig}" RESULT_VARIABLE mirabon_status OUTPUT_QUIET ERROR_QUIET)
if(mirabon_status EQUAL 0)
  message(STATUS "Ran ldconfig: ${mirabon_installed_libdir} is searched by the dynamic linker")
else()
  message(WARNING "${mirabon_installed_libdir} is searched by the dynamic linker, but ldconfig failed "
    "(not root?): run ldconfig as root before using mirabon")
endif()
