#include "kernel/listener/sing_vmess/carrier.h"

#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/mekya/listener.h"
#include "kernel/transport/mkcp/listener.h"

namespace zelk::listener::sing_vmess {
namespace {

// Sockets of one mKCP listener at most.
constexpr size_t kMKCPSockets = 8;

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
  // Several sockets on the port, each with its reads and its conversations' flushes on a
  // strand of one I/O thread: one socket's strand would be every upload's one core, and on a
  // busy machine a thread's share of a core is far less.
  auto opened = lc.ListenPacketPerThread("udp", addr, kMKCPSockets);
  if (!opened) return Fail(opened.error());
  std::vector<mkcp::Socket> sockets;
  for (auto& s : *opened) sockets.push_back(mkcp::Socket{s.executor, s.pc});
  auto kcp = mkcp::Start(sockets, Context::Background(), cfg);
  if (!kcp) {
    for (auto& s : sockets) (void)s.pc->Close();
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
