# The release build: the tree that makes the product's Debian package (cmake/release_package.cmake).
# A Release build without sanitizers and without the test root (the release preset) compiles and
# links with Debian's hardening flags, as a Debian package build would (dpkg-buildflags with
# every hardening feature), and its shipped programs keep their debug information apart:
# `<program>.debug` beside the program in the build tree, which the stripped program names in its
# .gnu_debuglink (gdb finds it there).
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT KN_SANITIZE AND NOT KN_TEST_HOOKS)
  set(kn_release_package_default ON)
else()
  set(kn_release_package_default OFF)
endif()
option(KN_RELEASE_PACKAGE
       "Make the release Debian package: hardening flags, stripped programs, the release_package target"
       ${kn_release_package_default})
if(KN_RELEASE_PACKAGE AND (KN_SANITIZE OR KN_TEST_HOOKS OR NOT CMAKE_BUILD_TYPE STREQUAL "Release"))
  message(FATAL_ERROR "The release package is made only by a Release build without sanitizers or test hooks")
endif()

# The proxy core the package ships: an operator's real core, or this build's stand-in.
set(KN_CORE "" CACHE FILEPATH
    "The proxy core executable the release package ships (empty: the stand-in core, tools/standin-core)")
if(KN_CORE)
  set(KN_PACKAGE_CORE ${KN_CORE})
  set(KN_PACKAGE_CORE_DEPENDS ${KN_CORE})
else()
  set(KN_PACKAGE_CORE $<TARGET_FILE:xray>)
  set(KN_PACKAGE_CORE_DEPENDS xray)
endif()

if(KN_RELEASE_PACKAGE)
  find_program(KN_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  # kn_buildflags(VAR NAME): dpkg-buildflags' NAME, the source tree mapped to "." in the debug
  # information as a package build maps it. The debug information is line tables and functions
  # (-g1): enough to turn a shipped program's crash into file and line, at three quarters of the
  # compile time of the full -g; the shipped, stripped programs are the same either way.
  function(kn_buildflags out name)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            DEB_CFLAGS_MAINT_APPEND=-g1 DEB_CXXFLAGS_MAINT_APPEND=-g1
                            ${KN_DPKG_BUILDFLAGS} --get ${name}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE flags
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${out} "${flags}" PARENT_SCOPE)
  endfunction()
  kn_buildflags(kn_cflags CFLAGS)
  kn_buildflags(kn_cxxflags CXXFLAGS)
  kn_buildflags(kn_cppflags CPPFLAGS)
  kn_buildflags(kn_ldflags LDFLAGS)
  # Debian's optimisation level (-O2) stands: the build type adds only NDEBUG. Functions and
  # data get sections of their own so that the link leaves out what nothing calls; the programs
  # are a fifth smaller than at -O3, and each page of them that a process touches is memory
  # that process holds.
  set(CMAKE_C_FLAGS_RELEASE "-DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELEASE "-DNDEBUG")
  string(APPEND CMAKE_C_FLAGS " ${kn_cppflags} ${kn_cflags} -ffunction-sections -fdata-sections")
  string(APPEND CMAKE_CXX_FLAGS " ${kn_cppflags} ${kn_cxxflags} -ffunction-sections -fdata-sections")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${kn_ldflags} -Wl,--gc-sections")
  endforeach()
endif()

# kn_size_optimised(): in a release package build, the targets defined from here on in the calling
# directory and below are compiled for size (-Os) instead of Debian's -O2. For the desktop
# client's own code: it runs for moments between a user's clicks and the network's answers, and
# every page of it the program touches is memory a desktop session holds for as long as it runs.
# At -Os the client is 40% smaller; the libraries it shares with the helper stay at -O2.
function(kn_size_optimised)
  if(KN_RELEASE_PACKAGE)
    add_compile_options(-Os)
  endif()
endfunction()

# kn_release_program(TARGET): in a release package build, the program is stripped after each
# link (as Debian's dh_strip strips it), its debug information kept in $<TARGET_FILE>.debug. The
# stripped file is the one every later step digests (the native manifest, the package).
function(kn_release_program target)
  if(NOT KN_RELEASE_PACKAGE)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib
            $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note
            $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
