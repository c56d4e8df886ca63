# Writes the native manifest of this build's own executables: the build id and core version of
# the helper's build record, and the digests of the helper and the core that ship beside the
# client in "resources/native/linux-x64/". Run as
#   cmake -DRECORD=build.json -DHELPER=path -DCORE=path -DOUT=native-manifest.json -P this-file
# The file is rewritten only when its content changes, so an unchanged helper rebuilds nothing.
file(READ ${RECORD} record)
string(JSON build_id GET "${record}" buildId)
string(JSON core_version GET "${record}" coreVersion)
string(JSON environment GET "${record}" environment)
file(SHA256 ${HELPER} helper_digest)
file(SHA256 ${CORE} core_digest)
if(environment STREQUAL "test")
  set(verified false)
  set(reason ",\n  \"reason\": \"test deployment: the core is the stand-in of tools/standin-core\"")
else()
  set(verified true)
  set(reason "")
endif()
file(CONFIGURE OUTPUT ${OUT} @ONLY CONTENT "{
  \"schemaVersion\": 1,
  \"verified\": ${verified},
  \"buildId\": \"${build_id}\",
  \"core\": \"Xray-core\",
  \"coreVersion\": \"${core_version}\",
  \"helperProtocol\": 1,
  \"components\": [
    {
      \"target\": \"linux-x64\",
      \"type\": \"core\",
      \"file\": \"resources/native/linux-x64/xray\",
      \"sha256\": \"${core_digest}\"
    },
    {
      \"target\": \"linux-x64\",
      \"type\": \"helper\",
      \"file\": \"resources/native/linux-x64/helper\",
      \"sha256\": \"${helper_digest}\"
    }
  ]${reason}
}
")
