// What the QUIC outbounds of the Hysteria family share: their TLS client settings built from
// the entry's certificate keys, and their QUIC dial, which looks the ECH configuration list up
// at each dial when ECH is on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/component/ca/tls_config.h"
#include "kernel/component/ech/config.h"
#include "kernel/transport/tuic/common/dial_quic.h"

namespace zelk::outbound::quicdial {

struct TLSKeys {
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string Fingerprint, NameCertVerify, Certificate, PrivateKey;
  std::vector<std::string> ALPN;  // offered as given
};

// GetTLSConfig's errors.
Result<std::shared_ptr<ca::TLSConfig>> ClientTLS(const TLSKeys& keys);

using DialFunc = std::function<netio::Task<Result<tuic::common::DialedQuic>>(
    Context, std::string address, std::shared_ptr<api::Dialer> packet_dialer)>;
// "resolve ECH config error: %s" when the list cannot be had; DialQuic's errors.
DialFunc NewDial(std::shared_ptr<const ca::TLSConfig> tls, ech::ConfigPtr ech, quic::Config config,
                 std::vector<dialer::Option> options);

}  // namespace zelk::outbound::quicdial
