# Builds the product's Debian package from a build's programs: the desktop client and the native
# files it ships, laid out in /opt/<productId>/ as a release installs them. Run as
#   cmake -DPRODUCT=kestrove-network -DVERSION=0.2.1 -DDISPLAY_NAME="Kestrove Network"
#         -DCLIENT=path -DHELPER=path -DCORE=path -DSTAGE=dir -DOUT=file.deb
#         [-DRELEASE=ON -DAPP_ID=id -DHELPER_LABEL=label -DICON=png -DDESKTOP_ENTRY=file
#          -DPOLKIT_ACTION=file -DFILES=dir]
#         [-DFAILING_POSTINST=ON] [-DPAUSE_POINTS=ON] -P this-file
#
# RELEASE makes the package a user installs (the release preset's `release_package` target): its
# `Depends` computed by dpkg-shlibdeps from the programs, the desktop entry, the hicolor icon and
# the polkit action of the helper's installation, copyright and changelog, lintian's overrides,
# compressed data. DESKTOP_ENTRY and POLKIT_ACTION are the templates of the desktop entry and of
# the action; FILES is the directory of the package's own files (cmake/debian, next to this file,
# by default): copyright, changelog, lintian-overrides. Without RELEASE the package holds the programs alone, for the tests of the
# booted system (tests/booted), whose check-build programs need no more.
#
# The package installs no service on a first installation: the client installs the helper's
# service itself on its first connection, through pkexec and the helper's "install --app". Every
# package carries the maintainer scripts of one life on a machine (maintainer_scripts below):
#   - configure with the helper installed (its installation record exists, as after an upgrade,
#     a downgrade or a reinstallation): the new package's helper runs "install --app" with the
#     fixed application directory, which copies the new helper and core into the helper
#     directory and brings the service back, as the update worker expects of an installer;
#   - remove: the installed helper's "uninstall" stops the service (whose stop undoes a connected
#     session and restores the machine's network), removes its unit and the helper directory;
#   - upgrade and failed-upgrade (dpkg replacing this version by another, or by itself again in a
#     rollback): nothing; the new version's configure takes the service over;
#   - purge: the state directory goes, with the helper's identity key, its backups and the
#     update's worker copies.
# FAILING_POSTINST makes a package whose configure fails after its files are unpacked, for the
# update's rollback.
foreach(var PRODUCT VERSION DISPLAY_NAME CLIENT HELPER CORE STAGE OUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "debian_package.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "not a release version: ${VERSION}")
endif()
if(RELEASE)
  foreach(var APP_ID HELPER_LABEL ICON DESKTOP_ENTRY POLKIT_ACTION)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
      message(FATAL_ERROR "debian_package.cmake with RELEASE needs -D${var}=...")
    endif()
  endforeach()
  if(NOT FILES)
    get_filename_component(FILES ${CMAKE_CURRENT_LIST_DIR}/debian ABSOLUTE)
  endif()
endif()

set(app /opt/${PRODUCT})
set(native ${app}/resources/native/linux-x64)
set(state /var/lib/${PRODUCT})
set(helper_dir /opt/${PRODUCT}-service)
set(maintainer "${DISPLAY_NAME} <packages@kestrove.invalid>")
file(REMOVE_RECURSE ${STAGE})
set(dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(exe_mode ${dir_mode})
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(MAKE_DIRECTORY ${STAGE}/DEBIAN)

# put(source, target, mode...): one file under its shipped path.
function(put source target)
  get_filename_component(dir ${STAGE}${target} DIRECTORY)
  get_filename_component(name ${target} NAME)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${source} ${dir}/${name} ONLY_IF_DIFFERENT)
  file(CHMOD ${dir}/${name} PERMISSIONS ${ARGN})
endfunction()
# put_text(target, text): a file of this text, mode 0644.
function(put_text target text)
  file(WRITE ${STAGE}${target} "${text}")
  file(CHMOD ${STAGE}${target} PERMISSIONS ${file_mode})
endfunction()
# configured(out file): the text of a template (a path, or a name in FILES) with @PRODUCT@,
# @DISPLAY_NAME@ and the others filled.
function(configured out file)
  if(NOT IS_ABSOLUTE ${file})
    set(file ${FILES}/${file})
  endif()
  set(PRODUCT_HELPER ${native}/helper)
  set(MAINTAINER "${maintainer}")
  file(READ ${file} text)
  string(CONFIGURE "${text}" text @ONLY)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

put(${CLIENT} ${app}/${PRODUCT} ${exe_mode})
put(${HELPER} ${native}/helper ${exe_mode})
put(${CORE} ${native}/xray ${exe_mode})

if(RELEASE)
  configured(entry ${DESKTOP_ENTRY})
  put_text(/usr/share/applications/${APP_ID}.desktop "${entry}")
  # The icon's directory names its size, as the icon theme specification asks.
  execute_process(COMMAND od -An -tu1 -j16 -N8 ${ICON} OUTPUT_VARIABLE header)
  string(REGEX MATCHALL "[0-9]+" b "${header}")
  list(GET b 2 w_hi)
  list(GET b 3 w_lo)
  list(GET b 6 h_hi)
  list(GET b 7 h_lo)
  math(EXPR width "${w_hi} * 256 + ${w_lo}")
  math(EXPR height "${h_hi} * 256 + ${h_lo}")
  if(NOT width EQUAL height)
    message(FATAL_ERROR "the icon ${ICON} is ${width}x${height}, not square")
  endif()
  put(${ICON} /usr/share/icons/hicolor/${width}x${height}/apps/${APP_ID}.png ${file_mode})
  configured(action ${POLKIT_ACTION})
  put_text(/usr/share/polkit-1/actions/${HELPER_LABEL}.install.policy "${action}")
  configured(copyright copyright)
  put_text(/usr/share/doc/${PRODUCT}/copyright "${copyright}")
  configured(overrides lintian-overrides)
  put_text(/usr/share/lintian/overrides/${PRODUCT} "${overrides}")
  # The changelog names the version it ships; a native package's changelog is changelog.gz,
  # compressed at the highest level and without a name or time stamp, as Debian's policy asks.
  configured(changelog changelog)
  if(NOT changelog MATCHES "^${PRODUCT} \\(([^)]+)\\)" OR NOT CMAKE_MATCH_1 STREQUAL VERSION)
    message(FATAL_ERROR "the changelog's first entry is not ${PRODUCT} ${VERSION}: add it to ${FILES}/changelog")
  endif()
  file(WRITE ${STAGE}.changelog "${changelog}")
  file(MAKE_DIRECTORY ${STAGE}/usr/share/doc/${PRODUCT})
  execute_process(COMMAND gzip -9nc ${STAGE}.changelog
                  OUTPUT_FILE ${STAGE}/usr/share/doc/${PRODUCT}/changelog.gz RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed for the changelog")
  endif()
  file(REMOVE ${STAGE}.changelog)
  file(CHMOD ${STAGE}/usr/share/doc/${PRODUCT}/changelog.gz PERMISSIONS ${file_mode})

  # Depends: the packages of the shared libraries the three programs load, with the versions
  # their symbols need, as a Debian package build computes them.
  set(shlibs ${STAGE}.shlibs)
  file(REMOVE_RECURSE ${shlibs})
  file(WRITE ${shlibs}/debian/control "Source: ${PRODUCT}\n\nPackage: ${PRODUCT}\nArchitecture: amd64\n")
  execute_process(COMMAND dpkg-shlibdeps -O -e${STAGE}${app}/${PRODUCT} -e${STAGE}${native}/helper
                          -e${STAGE}${native}/xray
                  WORKING_DIRECTORY ${shlibs} OUTPUT_VARIABLE substvars ERROR_VARIABLE warnings
                  RESULT_VARIABLE status)
  file(REMOVE_RECURSE ${shlibs})
  if(NOT status EQUAL 0 OR NOT substvars MATCHES "shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps failed:\n${warnings}")
  endif()
  set(depends "${CMAKE_MATCH_1}, systemd, pkexec")
else()
  set(depends "systemd, pkexec")
endif()

file(GLOB_RECURSE dirs LIST_DIRECTORIES true ${STAGE}/*)
foreach(path IN LISTS dirs)
  if(IS_DIRECTORY ${path})
    file(CHMOD ${path} PERMISSIONS ${dir_mode})
  endif()
endforeach()
file(CHMOD ${STAGE} ${STAGE}/DEBIAN PERMISSIONS ${dir_mode})

# Installed-Size is in KiB; md5sums lets dpkg --verify check every file.
set(bytes 0)
set(md5sums "")
file(GLOB_RECURSE shipped RELATIVE ${STAGE} ${STAGE}/*)
list(FILTER shipped EXCLUDE REGEX "^DEBIAN/")
list(SORT shipped)
foreach(f IN LISTS shipped)
  file(SIZE ${STAGE}/${f} size)
  math(EXPR bytes "${bytes} + ${size}")
  file(MD5 ${STAGE}/${f} sum)
  string(APPEND md5sums "${sum}  ${f}\n")
endforeach()
math(EXPR kib "(${bytes} + 1023) / 1024")
file(WRITE ${STAGE}/DEBIAN/md5sums "${md5sums}")

file(WRITE ${STAGE}/DEBIAN/control "Package: ${PRODUCT}
Version: ${VERSION}
Architecture: amd64
Maintainer: ${maintainer}
Installed-Size: ${kib}
Depends: ${depends}
Section: net
Priority: optional
Description: ${DISPLAY_NAME} desktop client and network helper
 The desktop client of the ${DISPLAY_NAME} service, with the privileged
 helper and the proxy core that it installs as a system service on the
 first connection.
")
file(CHMOD ${STAGE}/DEBIAN/control ${STAGE}/DEBIAN/md5sums PERMISSIONS ${file_mode})

# ---- The maintainer scripts. Each is "#!/bin/sh", `set -e`, then one `case "$1"` whose arms
# are the lists below; a test build may add lines to an arm before this part runs.
set(helper_present "[ -e ${state}/installation.json ]")
if(FAILING_POSTINST)
  set(postinst_configure "echo \"${PRODUCT}: this package's installation fails on purpose\" >&2\nexit 1")
else()
  set(postinst_configure
"# The helper is installed: this package's helper and core take its place.
if ${helper_present}; then
  ${native}/helper install --app ${app}
fi")
endif()
set(prerm_remove
"# The installed helper's own \"uninstall\" (the package's when that copy is gone): it stops the
# service, whose stop undoes a connected session, and removes the unit and the helper directory.
if ${helper_present}; then
  helper=${helper_dir}/helper
  [ -x \"$helper\" ] || helper=${native}/helper
  \"$helper\" uninstall
fi")
set(prerm_upgrade
"# Another version (or this one again, in a rollback) replaces this one: its configure takes
# the service over.
:")
set(postrm_purge
"# Nothing of the product stays: the state directory with the helper's identity key, its
# backups and the update's worker copies, and a helper directory that a failed removal left.
rm -rf ${state} ${helper_dir}")

# maintainer_script(name arm body-variable arm body-variable ...): DEBIAN/<name>, one arm of
# `case "$1"` per pair, its body the text of the named variable.
function(maintainer_script name)
  set(text "#!/bin/sh\nset -e\n\ncase \"$1\" in\n")
  set(arms ${ARGN})
  list(LENGTH arms n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET arms ${i} arm)
    list(GET arms ${j} body_variable)
    string(REPLACE "\n" "\n    " body "${${body_variable}}")
    string(APPEND text "  ${arm})\n    ${body}\n    ;;\n")
  endforeach()
  string(APPEND text "esac\n\nexit 0\n")
  file(WRITE ${STAGE}/DEBIAN/${name} "${text}")
  file(CHMOD ${STAGE}/DEBIAN/${name} PERMISSIONS ${exe_mode})
endfunction()
maintainer_script(postinst configure postinst_configure)
maintainer_script(prerm remove prerm_remove "upgrade|failed-upgrade|deconfigure" prerm_upgrade)
maintainer_script(postrm purge postrm_purge)

# PAUSE_POINTS (test packages only): the preinst and the postinst each stop where they begin
# while /run/kn-pause-<script> exists, after creating /run/kn-paused-<script>, until killed; a
# test cuts the power there. /run is empty after the next boot.
if(PAUSE_POINTS)
  foreach(script preinst postinst)
    set(file ${STAGE}/DEBIAN/${script})
    set(pause "if [ -e /run/kn-pause-${script} ]; then : > /run/kn-paused-${script}; exec sleep infinity; fi
")
    if(EXISTS ${file})
      file(READ ${file} text)
      string(REPLACE "set -e
" "set -e
${pause}" text "${text}")
    else()
      set(text "#!/bin/sh
set -e
${pause}")
    endif()
    file(WRITE ${file} "${text}")
    file(CHMOD ${file} PERMISSIONS ${exe_mode})
  endforeach()
endif()

get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
if(RELEASE)
  set(compression -Zxz)
else()
  # The test packages are made often and installed at once: packing them costs more than it saves.
  set(compression -Znone)
endif()
execute_process(COMMAND dpkg-deb --root-owner-group ${compression} --build ${STAGE} ${OUT}.partial
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb failed for ${OUT}")
endif()
file(RENAME ${OUT}.partial ${OUT})
