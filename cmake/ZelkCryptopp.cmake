# Crypto++ for the ciphers OpenSSL lacks (mKCP's and the older Shadowsocks stream ciphers), as
# the target zelk_cryptopp. The static archive is preferred: the shared library's symbol tables
# and relocations cost every process that links it 2.7 MB of resident memory at start, for the
# few ciphers the kernel takes from it.
if(NOT TARGET zelk_cryptopp)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET GLOBAL libcrypto++)
  find_library(ZELK_CRYPTOPP_ARCHIVE NAMES libcrypto++.a libcryptopp.a HINTS ${CRYPTOPP_LIBRARY_DIRS})
  add_library(zelk_cryptopp INTERFACE)
  if(ZELK_CRYPTOPP_ARCHIVE)
    target_include_directories(zelk_cryptopp SYSTEM INTERFACE ${CRYPTOPP_INCLUDE_DIRS})
    target_link_libraries(zelk_cryptopp INTERFACE ${ZELK_CRYPTOPP_ARCHIVE})
  else()
    target_link_libraries(zelk_cryptopp INTERFACE PkgConfig::CRYPTOPP)
  endif()
endif()
