#include "kernel/listener/sing_vmess/carrier.h"

#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/mekya/listener.h"
#include "kernel/transport/mkcp/listener.h"

namespace zelk::listener::sing_vmess {
namespace {

class MKCPListener final : public netio::TcpListener {
 public:
  MKCPListener(std::shared_ptr<mkcp::Listener> kcp, boost::asio::any_io_executor ex)
      : kcp_(std::move(kcp)), executor_(std::move(ex)) {}
  ~MKCPListener() override { (void)kcp_->Close(); }

  netio::Task<Result<Accepted>> Accept() override {
    auto c = co_await kcp_->Accept();
    if (!c) co_return Fail(std::move(c.error()));
    co_return Accepted{std::move(*c), NewStrandOf(executor_)};
  }
  netio::Addr LocalAddr() const override { return kcp_->Addr(); }
  Result<void> Close() override { return kcp_->Close(); }

 private:
  const std::shared_ptr<mkcp::Listener> kcp_;
  const boost::asio::any_io_executor executor_;
};

}  // namespace

Result<std::shared_ptr<netio::TcpListener>> ListenMKCP(inbound::ListenConfig& lc, const std::string& addr,
                                                       const mkcp::Config& cfg) {
  auto pc = lc.ListenPacket(Context::Background(), "udp", addr);
  if (!pc) return Fail(pc.error());
  // The socket's reads and the conversations' flushes share one strand.
  auto strand = NewStrandOf(lc.Executor());
  auto kcp = mkcp::Start(strand, Context::Background(), *pc, cfg);
  if (!kcp) {
    (void)(*pc)->Close();
    return Fail(kcp.error());
  }
  return std::make_shared<MKCPListener>(std::move(*kcp), lc.Executor());
}

Result<std::shared_ptr<netio::TcpListener>> ListenMekya(const boost::asio::any_io_executor& ex,
                                                        std::shared_ptr<netio::TcpListener> secured,
                                                        const mekya::Config& cfg) {
  auto l = mekya::Start(NewStrandOf(ex), Context::Background(), std::move(secured), cfg);
  if (!l) return Fail(l.error());
  return std::shared_ptr<netio::TcpListener>(std::move(*l));
}

}  // namespace zelk::listener::sing_vmess
