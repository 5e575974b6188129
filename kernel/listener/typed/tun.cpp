/*
 * Runs a TUN listener for a typed entry and parses the entry's address texts. UnmarshalText turns
 * each text into a value or an error, and Build later unwraps those values into the plain config
 * that Open gives to the listener. The inbound owns the listener from a successful Open until
 * Close, which the destructor also calls.
 */
#include "kernel/listener/typed/tun.h"

#include <charconv>
#include <utility>

#include "kernel/listener/sing_tun/listener.h"
#include "kernel/listener/typed/base.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

template <class Text>
auto Values(const std::vector<Text>& texts) {
  std::vector<decltype(Text::Value)> out;
  out.reserve(texts.size());
  for (const Text& t : texts) out.push_back(t.Value);
  return out;
}

class Tun final : public Inbound<TunOption> {
 public:
  using Inbound::Inbound;
  ~Tun() override { (void)Close(); }
  std::string Address() const override { return listener_ ? listener_->Address() : std::string(); }
  Result<void> Close() override {
    if (!listener_) return {};
    // The member is emptied before the listener is closed, so a second Close, such as the
    // destructor's after an explicit one, finds nothing and succeeds.
    return std::exchange(listener_, nullptr)->Close();
  }

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    auto l = sing_tun::Listener::New(ex, std::move(tunnel), base_.Additions(), option().Build());
    if (!l) return Fail(l.error());
    listener_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Tun[{}] proxy listening at: {}", Name(), Address());
  }

 private:
  std::shared_ptr<sing_tun::Listener> listener_;
};

}  // namespace

Result<void> PrefixText::UnmarshalText(std::string_view text) {
  const auto slash = text.find('/');
  auto ip = netio::ParseIP(text.substr(0, slash));
  int bits = -1;
  if (ip && slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (ec != std::errc() || end != len.data() + len.size() || len.empty()) bits = -1;
  }
  if (!ip || bits < 0 || bits > (ip->is_v4() ? 32 : 128)) return Failf("invalid prefix: {}", text);
  Value = iface::Prefix{*ip, bits};
  return {};
}

Result<void> IPText::UnmarshalText(std::string_view text) {
  auto ip = ParseIPText(text);
  if (!ip) return Fail(ip.error());
  Value = *ip;
  return {};
}

listener::config::Tun TunOption::Build() const {
  const auto value = [](const auto& text, auto& to) { to = text.Value; };
  listener::config::Tun t;
  listener::config::ConvertTunFields(*this, t, value);
  t.Enable = true;
  // This key is not one of the shared fields, so the conversion above does not fill it.
  t.Inet4Address = Values(Inet4Address);
  return t;
}

Result<std::shared_ptr<api::InboundListener>> NewTun(TunOption option) { return NewInbound<Tun>(std::move(option)); }

}  // namespace zelk::listener::typed
