# Builds the product's Debian package from this build's programs: the desktop client and the
# native files it ships, laid out in /opt/<productId>/ as a release installs them. Run as
#   cmake -DPRODUCT=kestrove-network -DVERSION=0.2.1 -DDISPLAY_NAME="Kestrove Network"
#         -DCLIENT=path -DHELPER=path -DCORE=path -DSTAGE=dir -DOUT=file.deb
#         [-DFAILING_POSTINST=ON] [-DPAUSE_POINTS=ON] -P this-file
#
# The package only lays down files on a first installation: the client installs the helper's
# service itself, through pkexec and the helper's "install --app". On an upgrade (the helper is
# installed: its installation record exists) the maintainer script runs the new package's helper
# "install --app" with the fixed application directory, which copies the new helper and core into
# the helper directory and brings the service back, as the update worker expects of an installer.
# FAILING_POSTINST makes a package whose maintainer script fails after its files are unpacked,
# for the update's rollback.
foreach(var PRODUCT VERSION DISPLAY_NAME CLIENT HELPER CORE STAGE OUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "debian_package.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "not a release version: ${VERSION}")
endif()

set(app /opt/${PRODUCT})
set(native ${app}/resources/native/linux-x64)
file(REMOVE_RECURSE ${STAGE})
set(dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(exe_mode ${dir_mode})
foreach(d DEBIAN opt ${app} ${app}/resources ${app}/resources/native ${native})
  file(MAKE_DIRECTORY ${STAGE}/${d})
endforeach()
# copy_as(source, target): one program, mode 0755, under its shipped name.
function(copy_as source target)
  get_filename_component(dir ${STAGE}${target} DIRECTORY)
  get_filename_component(name ${target} NAME)
  file(COPY_FILE ${source} ${dir}/${name} ONLY_IF_DIFFERENT)
  file(CHMOD ${dir}/${name} PERMISSIONS ${exe_mode})
endfunction()
copy_as(${CLIENT} ${app}/${PRODUCT})
copy_as(${HELPER} ${native}/helper)
copy_as(${CORE} ${native}/xray)
file(GLOB_RECURSE dirs LIST_DIRECTORIES true ${STAGE}/*)
foreach(path IN LISTS dirs)
  if(IS_DIRECTORY ${path})
    file(CHMOD ${path} PERMISSIONS ${dir_mode})
  endif()
endforeach()
file(CHMOD ${STAGE} ${STAGE}/DEBIAN PERMISSIONS ${dir_mode})

# Installed-Size is in KiB.
set(bytes 0)
foreach(f ${app}/${PRODUCT} ${native}/helper ${native}/xray)
  file(SIZE ${STAGE}${f} size)
  math(EXPR bytes "${bytes} + ${size}")
endforeach()
math(EXPR kib "(${bytes} + 1023) / 1024")

file(WRITE ${STAGE}/DEBIAN/control "Package: ${PRODUCT}
Version: ${VERSION}
Architecture: amd64
Maintainer: ${DISPLAY_NAME} <packages@kestrove.invalid>
Installed-Size: ${kib}
Depends: systemd, pkexec
Section: net
Priority: optional
Description: ${DISPLAY_NAME} desktop client and its network helper
 The desktop client of the ${DISPLAY_NAME} service, with the privileged helper and the proxy
 core that it installs as a system service.
")
if(FAILING_POSTINST)
  set(body "echo \"${PRODUCT}: this package's installation fails on purpose\" >&2\nexit 1\n")
else()
  set(body "if [ \"$1\" = configure ] && [ -e /var/lib/${PRODUCT}/installation.json ]; then
  ${native}/helper install --app ${app}
fi
")
endif()
file(WRITE ${STAGE}/DEBIAN/postinst "#!/bin/sh\nset -e\n${body}")
file(CHMOD ${STAGE}/DEBIAN/postinst PERMISSIONS ${exe_mode})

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
execute_process(COMMAND dpkg-deb --root-owner-group -Znone --build ${STAGE} ${OUT}.partial
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-deb failed for ${OUT}")
endif()
file(RENAME ${OUT}.partial ${OUT})
