// The VLESS server side: reads one request header (exactly its bytes, so nothing of the data
// behind it is held here), checks the user, and answers with the response header (version 0,
// no addons) in front of the first bytes written back. A request whose user asked for the
// flow "xtls-rprx-vision" continues in the Vision layer.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "kernel/common/net/wrapped.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/transport/vless/protocol.h"

namespace zelk::vless {

struct Request {
  utils::UUID User;
  std::optional<Addons> RequestAddons;  // absent when the request carried none
  uint8_t Command = CommandTCP;
  DstAddr Dst;  // no address for CommandMux
};

using UserCheck = std::function<bool(const utils::UUID& id)>;

// Errors: "invalid request version: N", "invalid request user: <id>" (the check refused
// it), "invalid request addons: ..." (not a valid encoding), "invalid request command: N",
// "invalid request address type: N"; a stream that ends inside the header gives the read
// error (EOF, "unexpected EOF").
netio::Task<Result<Request>> ReadRequest(netio::ConnPtr conn, UserCheck known_user);

// The answering side of one stream: the first write (or buffer write) goes out behind the
// response header in one write; reads pass straight through.
class ServerConn final : public net::WrappedConn {
 public:
  explicit ServerConn(netio::ConnPtr conn) : WrappedConn(std::move(conn)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;

  bool NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return sent_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> sent_{false};
};

// The connection that carries the request's data: a ServerConn over conn, or with the Vision
// flow the Vision layer over it (conn being the secured transport beneath VLESS). Another
// flow fails with "unsupported flow: <name>".
Result<netio::ConnPtr> NewServerConn(netio::ConnPtr conn, const Request& request);

}  // namespace zelk::vless
