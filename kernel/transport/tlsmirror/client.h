// The client end of a TLSMirror connection: over an open connection to the TLSMirror server,
// Dial runs a genuine TLS client (the carrier) against the mirrored server behind it, relays
// the carrier through a mirror, and returns the hidden connection that rides among the
// carrier's records.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <string>
#include <vector>

#include "kernel/component/ech/config.h"
#include "kernel/transport/tlsmirror/conn.h"
#include "kernel/transport/tlsmirror/enrollment.h"

namespace zelk::tlsmirror {

struct ClientConfig : Config {
  std::string ServerName;  // of the carrier handshake
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::vector<std::string> ALPN;
  std::string Fingerprint;  // certificate pin
  std::string Certificate, PrivateKey;
  std::string ClientFingerprint;   // browser hello; empty: the standard client
  std::string ForwardAddressHint;  // the server name when ServerName is empty
  ech::ConfigPtr ECH;
  EnrollmentDialerPtr EnrollmentDialer;
  // What the dial's context would carry (set on the enrollment check's own control dial).
  DialMarks Marks;
};

// The carrier handshake and the waits of the dial are bounded by ctx; the returned
// connection does not depend on it. On an error before the mirror exists conn is left to the
// caller; later errors close it. Errors: the primary key's, "tlsmirror: loopback protection
// refused dialing to self", "tlsmirror: server-name is required when certificate verification
// is enabled", "tlsmirror: carrier handshake failed: <cause>", "tlsmirror: carrier traffic
// generator exited before ready", and those of the TLS settings and of enrollment.
netio::Task<Result<std::shared_ptr<Conn>>> Dial(Context ctx, netio::ConnPtr conn, ClientConfig config);

// The client's mirror between the carrier's own TLS stack (carrierSide) and the connection to
// the TLSMirror server, started on executor, with its hidden connection.
Result<std::shared_ptr<Conn>> newClientMirror(netio::ConnPtr carrierSide, netio::ConnPtr serverConn, Bytes primaryKey,
                                              const Config& config, const boost::asio::any_io_executor& executor);

}  // namespace zelk::tlsmirror
