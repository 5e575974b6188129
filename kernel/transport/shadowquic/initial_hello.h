// The ClientHello a QUIC client's first datagrams carry: their Initial packets opened with the
// keys anyone derives from the destination connection ID, and their CRYPTO frames joined from
// offset 0, over as many datagrams as the hello takes. Lets a server look at the hello before
// any connection is made for the client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace zelk::shadowquic {

class InitialHello {
 public:
  // A hello larger than this is not gathered.
  static constexpr size_t kMaxHello = 64 * 1024;

  enum class Step {
    kNone,   // the datagram adds nothing: no Initial of a version we speak, or one we cannot open
    kMore,   // CRYPTO data came, the hello goes on in a later datagram
    kWhole,  // Hello() holds the whole message
  };
  // Reads the datagram in place; only its Initial packets are copied, to be opened.
  Step Add(std::span<const uint8_t> datagram);
  // The whole ClientHello handshake message (type, length, body), after kWhole.
  const std::vector<uint8_t>& Hello() const { return hello_; }

 private:
  std::map<uint64_t, std::vector<uint8_t>> pieces_;  // CRYPTO data by offset
  size_t gathered_ = 0;
  std::vector<uint8_t> hello_;
};

// The hello when this one datagram holds it whole.
std::optional<std::vector<uint8_t>> ClientHelloOfDatagram(std::span<const uint8_t> datagram);

}  // namespace zelk::shadowquic
