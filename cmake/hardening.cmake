# Debian's hardening flags, as dpkg-buildflags gives them with DEB_BUILD_MAINT_OPTIONS=
# hardening=+all: fortified libc calls, the strong stack protector, format-string checks, full
# RELRO with immediate binding, and position-independent executables. The job reads answers it
# does not control and holds credentials: a memory error in it should be hard to exploit.
#
# Only the hardening flags are taken from dpkg-buildflags: optimisation and debug information
# stay with the build type. The sanitizer and fuzzing builds go without them (_FORTIFY_SOURCE
# would hide the very overflows AddressSanitizer is there to report), and a build without
# optimisation goes without _FORTIFY_SOURCE, which needs it.

option(BRINDLESYNC_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)

function(brindlesync_hardening)
  if(NOT BRINDLESYNC_HARDENING OR BRINDLESYNC_SANITIZE OR BRINDLESYNC_TSAN OR BRINDLESYNC_FUZZ)
    return()
  endif()
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(STATUS "hardening: dpkg-buildflags not found (package dpkg-dev): no hardening flags")
    return()
  endif()
  set(compile_flags "")
  set(link_flags "")
  foreach(kind CXXFLAGS CPPFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "hardening: dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(value UNIX_COMMAND "${value}")
    foreach(flag IN LISTS value)
      if(flag MATCHES "^-D_FORTIFY_SOURCE=")
        list(APPEND compile_flags "$<$<NOT:$<CONFIG:Debug>>:${flag}>")
      elseif(flag MATCHES "^-f(stack-protector|stack-clash-protection|cf-protection)"
             OR flag MATCHES "^-W(format|error=format-security)")
        list(APPEND compile_flags "${flag}")
      elseif(flag MATCHES "^-Wl,-z,")
        list(APPEND link_flags "${flag}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES compile_flags)
  list(REMOVE_DUPLICATES link_flags)

  # Position-independent executables: Debian's compiler makes them by default; said here so that
  # another compiler does too (-fPIE rather than CMake's -fPIC for the static libraries, which
  # would make their calls interposable, and slower).
  list(APPEND compile_flags -fPIE)
  list(APPEND link_flags "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>")
  message(STATUS "hardening: ${compile_flags} ${link_flags}")
  add_compile_options(${compile_flags})
  add_link_options(${link_flags})
  # The package check expects no lintian hardening tag from such a build.
  set_property(GLOBAL PROPERTY BRINDLESYNC_HARDENED ON)
endfunction()

brindlesync_hardening()
