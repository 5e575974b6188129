// Connection enrollment: before a client uses a new connection it asks, over a second
// connection (the control connection, sent through its proxy path to a pseudo host), whether
// the TLSMirror server that relays this very carrier knows the primary key. The server keeps
// every connection it serves registered under a key of the primary key and the carrier's two
// randoms; the question is one HTTP/2 POST with a small protocol-buffers body.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/common/xsync/map.h"
#include "kernel/transport/tlsmirror/conn.h"

namespace zelk::tlsmirror {

// Stand-ins for values carried by the context of a dial (the kernel's contexts carry none):
// the enrollment check gives them to its control dial, and Dial reads them from its
// configuration.
struct DialMarks {
  // Dial skips enrollment.
  bool EnrollmentBypass = false;
  // The secondary key (16 bytes as text) and the loopback flag: true makes a dial whose own
  // secondary key is this one refuse.
  std::optional<std::pair<std::string, bool>> LoopbackPrevention;
  friend auto operator<=>(const DialMarks&, const DialMarks&) = default;
};

// Reaches the enrollment server: the outbound's own way out, with the marks applied to the
// TLSMirror dial that it makes underneath.
class EnrollmentDialer {
 public:
  virtual ~EnrollmentDialer() = default;
  virtual netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, DialMarks marks, std::string network,
                                                          std::string address) = 0;
};
using EnrollmentDialerPtr = std::shared_ptr<EnrollmentDialer>;

// The lower-case base32 of RFC 4648's extended-hex alphabet, without padding.
std::string encodeBase32Hex(ByteView data);
// The control host: the base32 of the secondary key of kServerIdentifierInfo and the suffix.
Result<std::string> ServerIdentifierHost(ByteView primaryKey);

// The body of the POST; fields 1 to 5 (4 and 5 are read and ignored).
struct enrollmentConfirmationReq {
  std::string serverIdentifier, clientRandom, serverRandom, field4, field5;
};
// Only the non-empty fields, in order.
std::string marshalEnrollmentConfirmationReq(const enrollmentConfirmationReq& req);
Result<enrollmentConfirmationReq> unmarshalEnrollmentConfirmationReq(std::string_view data);
// Field 1 (varint) non-zero: confirmed; an empty body is not.
Result<bool> unmarshalEnrollmentConfirmationResp(std::string_view data);
// The bytes the value of a field of this wire type takes at the front of data.
Result<size_t> skipProtoValue(std::string_view data, uint64_t fieldNumber, uint64_t wireType);

// The connections one primary key's server registered; shared by every mirror of that key.
class enrollmentProcessor {
 public:
  explicit enrollmentProcessor(Bytes primaryKey) : primary_key_(std::move(primaryKey)) {}
  // Registers conn under the enrollment key of the randoms; the action removes it again.
  // "tlsmirror: enrollment connection already exists" leaves the first registration.
  Result<std::function<void()>> add(const std::shared_ptr<Conn>& conn, const Random& clientRandom,
                                    const Random& serverRandom);
  // Whether the randoms of the request belong to a registered connection; "tlsmirror:
  // enrollment request is missing handshake random" unless both are 32 bytes.
  Result<bool> verify(const enrollmentConfirmationReq& req) const;

 private:
  Bytes primary_key_;
  xsync::Map<std::string, std::weak_ptr<Conn>> active_;
};

// The process-wide processor of the key, made on first use and kept.
std::shared_ptr<enrollmentProcessor> enrollmentProcessorFor(ByteView primaryKey);

// The server-to-client hook of a server mirror: registers conn at the first handshake
// record for which both randoms are known (the server hello). `registered` belongs to the
// direction's worker.
netio::Task<Result<bool>> registerEnrollment(std::weak_ptr<Conn> weak, std::shared_ptr<bool> registered, record* rec);

// Asks the server, through dialer, whether it registered the carrier of conn (30 s at most).
// Errors: "tlsmirror: connection enrolment requires an enrollment dialer", "tlsmirror:
// unexpected enrollment response status %d", "tlsmirror: connection enrollment failed", and
// those of the dial, the HTTP/2 exchange and the decoding.
netio::Task<Result<void>> verifyConnectionEnrollment(std::shared_ptr<Conn> conn, Context ctx,
                                                     EnrollmentDialerPtr dialer);

// Serves the HTTP/2 questions of one control connection until it ends (or ctx does).
netio::Task<Result<void>> ServeEnrollmentControlConnection(Context ctx, netio::ConnPtr conn, std::string primaryKey);

}  // namespace zelk::tlsmirror
