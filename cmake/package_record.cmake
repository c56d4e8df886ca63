# The helper's build record in a release package build: the record the build embeds, which must
# trust the proxy core the package ships. The repository's test deployment (environment "test")
# names no core: it gets the digest of the core the package ships, the stand-in. Any other
# record must already name that core's digest. Run as
#   cmake -DRECORD=build.json -DCORE=xray -DOUT=build.json -P this-file
file(READ ${RECORD} record)
file(SHA256 ${CORE} core_digest)
string(JSON environment GET "${record}" environment)
string(JSON named ERROR_VARIABLE missing GET "${record}" coreHashes linux-x64)
if(environment STREQUAL "test")
  string(JSON record SET "${record}" coreHashes linux-x64 "\"${core_digest}\"")
elseif(NOT named STREQUAL core_digest)
  message(FATAL_ERROR "${RECORD} does not name the core ${CORE} (SHA-256 ${core_digest}) for linux-x64")
endif()
file(CONFIGURE OUTPUT ${OUT} CONTENT "${record}\n" @ONLY)
