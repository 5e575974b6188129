// The one trusted test CA of a DNS test process. The trusted pool only grows, and a second CA
// of the same name would shadow the first, so every TLS test of the process shares this one.
#pragma once

#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/engine/test_pki.h"

namespace zelk::dns::testing {

inline tls::testing::TestPki& TrustedTestPki() {
  static tls::testing::TestPki pki;
  static const bool trusted = ca::AddCertificate(pki.CA().CertPEM()).has_value();
  (void)trusted;
  return pki;
}

}  // namespace zelk::dns::testing
