/*
 * Builds a stack by its name and wraps the engine behind the common Stack interface. NewStack
 * picks a factory; the two factories defined here check the options first, then hand back a stack
 * that has not been started. The mixed stack shares one engine between itself and the system stack
 * it wraps, which fixes the order in which the two start and close.
 */
#include "kernel/tun/userspace/stacks.h"

#include "kernel/tun/userspace/engine.h"

namespace zelk::tun::userspace {

namespace {

class GvisorStack final : public Stack {
 public:
  explicit GvisorStack(StackOptions o) : engine_(std::make_shared<Engine>(std::move(o), true)) {}
  ~GvisorStack() override { engine_->Close(); }
  Result<void> Start() override { return engine_->Start(); }
  Result<void> Close() override {
    engine_->Close();
    return {};
  }
  StackCounters Counters() const override { return engine_->Counters(); }

 private:
  std::shared_ptr<Engine> engine_;
};

class MixedStack final : public Stack {
 public:
  MixedStack(std::shared_ptr<Engine> udp, std::unique_ptr<Stack> tcp) : udp_(std::move(udp)), tcp_(std::move(tcp)) {}
  // After an explicit Close this closes both parts a second time, so closing either of them must
  // stand being repeated.
  ~MixedStack() override { (void)Close(); }
  Result<void> Start() override {
    // The engine starts first because the TCP side was built around it. If the TCP side then fails
    // to start, the engine runs on until Close or destruction.
    if (auto r = udp_->Start(); !r) return r;
    return tcp_->Start();
  }
  Result<void> Close() override {
    // The reverse of the start order: the TCP side stops before the engine it was given. Its
    // result is held back so that the engine closes even when this step fails.
    auto r = tcp_->Close();
    udp_->Close();
    return r;
  }
  StackCounters Counters() const override { return tcp_->Counters(); }

 private:
  std::shared_ptr<Engine> udp_;
  std::unique_ptr<Stack> tcp_;
};

Result<void> CheckOptions(const StackOptions& o) {
  if (!o.device || !o.handler) return Fail(Error("stack needs a device and a handler"));
  return {};
}

}  // namespace

Result<std::unique_ptr<Stack>> NewGvisorStack(StackOptions options) {
  if (auto r = CheckOptions(options); !r) return Fail(r.error());
  return std::unique_ptr<Stack>(new GvisorStack(std::move(options)));
}

Result<std::unique_ptr<Stack>> NewMixedStack(StackOptions options) {
  if (auto r = CheckOptions(options); !r) return Fail(r.error());
  // Copies the options, since the next line moves them into the system stack.
  auto udp = std::make_shared<Engine>(options, false);
  auto tcp = NewSystemStack(std::move(options), udp);
  if (!tcp) return Fail(tcp.error());
  return std::unique_ptr<Stack>(new MixedStack(std::move(udp), std::move(*tcp)));
}

Result<std::unique_ptr<Stack>> NewStack(const std::string& name, StackOptions options) {
  if (name == "system") return NewSystemStack(std::move(options));
  if (name == "gvisor") return NewGvisorStack(std::move(options));
  if (name == "mixed") return NewMixedStack(std::move(options));
  return Failf("unknown stack: {}", name);
}

void PrepareDevice(const std::string& name, DeviceOptions& options) {
  // An unknown name leaves the options as they were; the error comes from NewStack.
  if (name != "system" && name != "mixed" && name != "gvisor") return;
  options.GSO = true;
  options.Queues = name == "gvisor" ? 1 : QueuesPerCore();
}

}  // namespace zelk::tun::userspace
