# kn_helper_with_record(NAME <name> DIR <dir> VERSION <v> BUILD_ID <id> NODE <address>): the
# helper program (client/helper/service/helper_main.cpp) as target kn_<name>, written as
# <dir>/helper, with a build record of its own: the test deployment's record with this build's
# stand-in core as the core it trusts, the given version and build id, and its health target at
# https://<address>/generate_204 (tests/booted/booted_record.cmake). It is the helper an
# operator's build makes with its own record; everything else is the build's.
function(kn_helper_with_record)
  cmake_parse_arguments(ARG "" "NAME;DIR;VERSION;BUILD_ID;NODE" "" ${ARGN})
  set(dir ${ARG_DIR})
  add_custom_command(OUTPUT ${dir}/record/build.json
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${KN_HELPER_BUILD_RECORD} -DCORE=$<TARGET_FILE:xray>
            -DVERSION=${ARG_VERSION} -DBUILD_ID=${ARG_BUILD_ID} -DNODE=${ARG_NODE}
            -DOUT=${dir}/record/build.json
            -P ${PROJECT_SOURCE_DIR}/tests/booted/booted_record.cmake
    DEPENDS xray ${KN_HELPER_BUILD_RECORD} ${PROJECT_SOURCE_DIR}/tests/booted/booted_record.cmake
    COMMENT "Build record of the ${ARG_NAME} helper"
    VERBATIM)
  add_custom_target(kn_${ARG_NAME}_record_file DEPENDS ${dir}/record/build.json)
  # An object library, whose definitions the program carries, so the linker never takes the
  # embedded record of kn_helper_lib's static assets library.
  kn_embed_assets(TARGET kn_${ARG_NAME}_record OBJECT
    NAMESPACE kestrove::helper::assets
    ROOT ${dir}/record
    HEADER client/helper/assets/embedded_assets.h
    FILES build.json)
  add_dependencies(kn_${ARG_NAME}_record kn_${ARG_NAME}_record_file)
  add_executable(kn_${ARG_NAME} ${PROJECT_SOURCE_DIR}/client/helper/service/helper_main.cpp)
  target_link_libraries(kn_${ARG_NAME} PRIVATE kn_${ARG_NAME}_record kn_helper_lib)
  kn_project_options(kn_${ARG_NAME})
  set_target_properties(kn_${ARG_NAME} PROPERTIES OUTPUT_NAME helper RUNTIME_OUTPUT_DIRECTORY ${dir})
endfunction()
