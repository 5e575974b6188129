// The shape the authenticating plugins share: per-connection state cloned from the proxy's
// instance, a first client frame that authenticates, data frames of bounded size, and a
// reader that takes whole frames and drops to raw mode on the errors that call for it.
#pragma once

#include "kernel/transport/ssr/protocol/plugins.h"

namespace zelk::ssr::protocol {

class FramedProtocol : public Protocol {
 public:
  netio::ConnPtr StreamConn(netio::ConnPtr c, Bytes iv) override;
  packet::EnhancePacketConnPtr PacketConn(packet::EnhancePacketConnPtr pc) override;
  Result<void> Encode(Bytes& buf, View b) override;
  Result<void> Decode(Bytes& decoded, Bytes& under) override;

 protected:
  // The outcome of reading one frame at the front of the undecoded bytes.
  struct Step {
    size_t consumed = 0;  // 0: the frame is not complete yet
    std::optional<Error> err;
    bool raw = true;  // whether err switches the connection to raw mode
  };
  static Step Bad(Error e, bool raw = true) { return Step{0, std::move(e), raw}; }

  FramedProtocol(std::shared_ptr<AuthDataSource> source, bool server, size_t chunk)
      : source_(std::move(source)), server_(server), chunk_(chunk) {}

  // A fresh state of the same plugin for one connection or datagram socket.
  virtual std::shared_ptr<FramedProtocol> Clone() const = 0;
  virtual View ProxyKey() const = 0;
  // The client's first frame for the head d of the first write.
  virtual void PackAuthData(Bytes& out, View d) = 0;
  // One data frame of d, part of a write of `full` bytes.
  virtual void PackData(Bytes& out, View d, size_t full) = 0;
  // The server's reading of the client's first frame: consumes it and sets has_recv_header_.
  virtual Result<void> DecodeAuthData(Bytes& decoded, Bytes& under) = 0;
  virtual Step DecodeFrame(Bytes& decoded, std::span<std::byte> frame) = 0;
  // The server's first write leads with what the plugin's client drops (nothing by default).
  virtual View ServerFirstWrite(View b, Bytes& scratch) { return (void)scratch, b; }

  // iv followed by the proxy key.
  Bytes HeaderKey() const;

  std::shared_ptr<AuthDataSource> source_;
  bool server_;
  size_t chunk_;
  AuthData auth_;
  Bytes iv_;
  bool has_sent_header_ = false;  // writing side
  bool raw_trans_ = false;        // reading side
  bool has_recv_header_ = false;  // reading side of a server
};

}  // namespace zelk::ssr::protocol
