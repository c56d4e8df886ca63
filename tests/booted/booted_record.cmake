# The build record of a package for the booted test system: the test deployment's record with
# this build's stand-in core as the core it trusts, the given version and build id, and the health
# target on the booted system's outside (the nodes' address, as scripts/demo has it). Run as
#   cmake -DTEMPLATE=build.json -DCORE=xray -DVERSION=0.2.2 -DBUILD_ID=hex -DNODE=198.18.0.1
#         -DOUT=build.json -P this-file
file(READ ${TEMPLATE} record)
file(SHA256 ${CORE} core_digest)
string(SHA256 empty_digest "")
string(JSON record SET "${record}" coreHashes linux-x64 "\"${core_digest}\"")
string(JSON record SET "${record}" version "\"${VERSION}\"")
string(JSON record SET "${record}" buildId "\"${BUILD_ID}\"")
string(JSON record SET "${record}" healthTargets "[{\"url\": \"https://${NODE}/generate_204\",
  \"status\": 204, \"bodySha256\": \"${empty_digest}\", \"failureDomain\": \"booted-outside\"}]")
file(CONFIGURE OUTPUT ${OUT} CONTENT "${record}\n" @ONLY)
