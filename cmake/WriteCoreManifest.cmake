# Writes manifest.json beside the core executable: {"coreSha256": "<lower-case hex digest>"},
# which the UI's launchers hand to the helper's readiness check. With CHECK set it verifies
# an existing manifest against the executable instead.
#   cmake -DCORE=<executable> -DMANIFEST=<file> [-DCHECK=1] -P WriteCoreManifest.cmake
file(SHA256 "${CORE}" digest)
string(TOLOWER "${digest}" digest)
if(CHECK)
  file(READ "${MANIFEST}" text)
  string(JSON stored ERROR_VARIABLE err GET "${text}" coreSha256)
  if(err)
    message(FATAL_ERROR "${MANIFEST}: ${err}")
  elseif(NOT stored STREQUAL digest)
    message(FATAL_ERROR "${MANIFEST} holds ${stored}, not the digest of ${CORE} (${digest})")
  endif()
else()
  file(WRITE "${MANIFEST}.tmp" "{\n  \"coreSha256\": \"${digest}\"\n}\n")
  file(RENAME "${MANIFEST}.tmp" "${MANIFEST}")
endif()
