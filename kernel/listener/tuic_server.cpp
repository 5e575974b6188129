// The slot of the document's `tuic-server` section: one TUIC server listener, kept while its
// record stays equal.
#include <mutex>

#include "kernel/common/log/log.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/listener/listener.h"
#include "kernel/listener/tuic/tuic.h"

namespace zelk::listener {
namespace {

struct TuicSlot {
  std::mutex mu;
  std::shared_ptr<tuic::Listener> running;  // under mu
  config::TuicServer started;               // the record `running` was started from
  config::TuicServer last;                  // under mu
};

TuicSlot& TuicSlotState() {
  static TuicSlot* slot = new TuicSlot();  // outlives the listeners closed at exit
  return *slot;
}

}  // namespace

void ReCreateTuic(config::TuicServer conf, api::TunnelPtr tunnel) {
  auto& s = TuicSlotState();
  std::lock_guard lock(s.mu);
  struct StoreLast {
    TuicSlot& s;
    const config::TuicServer& conf;
    ~StoreLast() { s.last = conf; }
  } storeLast{s, conf};
  if (s.running) {
    if (s.started == conf) return;
    (void)std::exchange(s.running, nullptr)->Close();
  }
  if (!conf.Enable) return;
  auto ex = GetExecutor();
  if (!ex) {
    log::Errorln("Start Tuic server error: listener executor not set");
    return;
  }
  auto lc = inbound::NewListenConfig(*ex, 0);
  auto l = tuic::Listener::New(*lc, conf, std::move(tunnel), {});
  if (!l) {
    log::Errorln("Start Tuic server error: {}", l.error().Message());
    return;
  }
  s.running = *l;
  s.started = conf;
  for (const std::string& addr : s.running->AddrList()) log::Infoln("Tuic proxy listening at: {}", addr);
}

config::TuicServer GetTuicConf() {
  auto& s = TuicSlotState();
  std::lock_guard lock(s.mu);
  if (s.running) return s.running->Config();
  return {};
}

config::TuicServer LastTuicConf() {
  auto& s = TuicSlotState();
  std::lock_guard lock(s.mu);
  return s.last;
}

void CloseTuic() {
  auto& s = TuicSlotState();
  std::lock_guard lock(s.mu);
  if (s.running) (void)std::exchange(s.running, nullptr)->Close();
}

}  // namespace zelk::listener
