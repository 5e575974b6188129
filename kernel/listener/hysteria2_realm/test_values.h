// Test support: the realm token and the punch fields the realm tests share.
#pragma once

#include <string>

namespace zelk::hysteria2_realm::testvalues {

inline const std::string kToken = "realm-secret";
inline const std::string kNonce(32, 'a');
inline const std::string kMixedCaseNonce = "0123456789abcdef0123456789ABCDEF";
inline const std::string kObfs(64, 'b');

}  // namespace zelk::hysteria2_realm::testvalues
