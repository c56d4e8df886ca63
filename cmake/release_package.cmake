# The release Debian package, `release_package` (cmake --build --preset package): the desktop
# client, the helper and the proxy core of this release build with the package's own files
# (cmake/debian_package.cmake with RELEASE), written to
# <build>/package/<productId>_<version>_amd64.deb.
if(NOT KN_RELEASE_PACKAGE)
  return()
endif()
find_program(KN_DPKG_DEB dpkg-deb REQUIRED)
find_program(KN_DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
file(READ ${KN_HELPER_BUILD_RECORD} kn_record)
string(JSON kn_product GET "${kn_record}" productId)
string(JSON kn_display_name GET "${kn_record}" displayName)
string(JSON kn_version GET "${kn_record}" version)
string(JSON kn_helper_label GET "${kn_record}" helperLabel)
file(READ ${KN_BUILD_CONFIG} kn_config)
string(JSON kn_app_id GET "${kn_config}" appId)

set(kn_package_dir ${PROJECT_BINARY_DIR}/package)
set(KN_RELEASE_DEB ${kn_package_dir}/${kn_product}_${kn_version}_amd64.deb)
set(kn_package_files
  ${PROJECT_SOURCE_DIR}/cmake/debian_package.cmake
  ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
  ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
  ${PROJECT_SOURCE_DIR}/client/desktop/platform/desktop-entry.in
  ${PROJECT_SOURCE_DIR}/client/helper/service/polkit-action.policy.in
  ${PROJECT_SOURCE_DIR}/client/desktop/assets/icon.png)
add_custom_command(OUTPUT ${KN_RELEASE_DEB}
  COMMAND ${CMAKE_COMMAND} -DPRODUCT=${kn_product} -DVERSION=${kn_version}
          "-DDISPLAY_NAME=${kn_display_name}" -DRELEASE=ON -DAPP_ID=${kn_app_id}
          -DHELPER_LABEL=${kn_helper_label} -DCLIENT=$<TARGET_FILE:kestrove-network>
          -DHELPER=$<TARGET_FILE:helper> -DCORE=${KN_PACKAGE_CORE}
          -DICON=${PROJECT_SOURCE_DIR}/client/desktop/assets/icon.png
          -DDESKTOP_ENTRY=${PROJECT_SOURCE_DIR}/client/desktop/platform/desktop-entry.in
          -DPOLKIT_ACTION=${PROJECT_SOURCE_DIR}/client/helper/service/polkit-action.policy.in
          -DSTAGE=${kn_package_dir}/stage -DOUT=${KN_RELEASE_DEB}
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_package.cmake
  DEPENDS kestrove-network helper ${KN_PACKAGE_CORE_DEPENDS} ${kn_package_files}
  COMMENT "Release package ${kn_product}_${kn_version}_amd64.deb"
  VERBATIM)
add_custom_target(release_package DEPENDS ${KN_RELEASE_DEB})
