/*
 * Spreads TCP relays and UDP associations over TUIC clients kept in two lists, each under its own
 * mutex. The lock covers choosing or making a client, not the dial that follows, so dials can
 * overlap on one client. A dial refused for too many open streams is tried once more on a new
 * client, and that second result is final.
 */
#include "kernel/transport/tuic/pool_client.h"

namespace zelk::tuic {

PoolClient::PoolClient(std::shared_ptr<const v5::ClientOption> option, types::DialFunc dial)
    : PoolClient([option, dial](bool udp) -> types::ClientPtr { return v5::Client::New(option, udp, dial); },
                 [] { return std::chrono::steady_clock::now(); }) {}

PoolClient::PoolClient(std::shared_ptr<const v4::ClientOption> option, types::DialFunc dial)
    : PoolClient([option, dial](bool udp) -> types::ClientPtr { return v4::Client::New(option, udp, dial); },
                 [] { return std::chrono::steady_clock::now(); }) {}

PoolClient::PoolClient(ClientMaker maker, Clock now) : maker_(std::move(maker)), now_(std::move(now)) {}

PoolClient::~PoolClient() {
  for (auto* list : {&tcp_, &udp_}) {
    std::lock_guard lock(list->mu);
    for (auto& c : list->clients) c->Close();
  }
}

std::vector<types::ClientPtr> PoolClient::Clients(bool udp) {
  auto& list = ListOf(udp);
  std::lock_guard lock(list.mu);
  return list.clients;
}

types::ClientPtr PoolClient::GetClient(bool udp) {
  auto& list = ListOf(udp);
  std::lock_guard lock(list.mu);
  std::erase(list.clients, nullptr);
  types::ClientPtr choice;
  // The least loaded; on a tie the newer one (nearer the front) stays chosen.
  for (auto& c : list.clients) {
    if (!choice || c->OpenStreams() < choice->OpenStreams()) choice = c;
  }
  const auto now = now_();
  std::erase_if(list.clients, [&](const types::ClientPtr& c) {
    // Exactly 30 minutes idle still stays; 31 minutes with no open stream goes. The chosen client
    // is spared however long it was idle, because it is about to be used.
    if (c == choice || c->OpenStreams() != 0 || now - c->LastVisited() <= kIdleTimeout) return false;
    c->Close();
    return true;
  });
  // Made under the same lock: dials that find the pool empty at once share one client instead
  // of opening a QUIC connection each.
  if (!choice) return NewClientLocked(list, udp);
  choice->SetLastVisited(now);
  return choice;
}

types::ClientPtr PoolClient::NewClient(bool udp) {
  auto& list = ListOf(udp);
  std::lock_guard lock(list.mu);
  return NewClientLocked(list, udp);
}

// The maker runs with the list locked, so it must not call back into the pool for the same kind:
// the mutex is not recursive.
types::ClientPtr PoolClient::NewClientLocked(List& list, bool udp) {
  auto c = maker_(udp);
  c->SetLastVisited(now_());
  list.clients.insert(list.clients.begin(), c);
  return c;
}

netio::Task<Result<netio::ConnPtr>> PoolClient::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto c = co_await GetClient(false)->DialContext(ctx, metadata);
  // Other errors are returned without a retry. The new client stays at the front of the list for
  // later dials.
  if (!c && types::IsTooManyOpenStreams(c.error())) c = co_await NewClient(false)->DialContext(ctx, metadata);
  co_return c;
}

netio::Task<Result<netio::PacketConnPtr>> PoolClient::ListenPacket(Context ctx, api::MetadataPtr metadata) {
  auto pc = co_await GetClient(true)->ListenPacket(ctx, metadata);
  if (!pc && types::IsTooManyOpenStreams(pc.error())) pc = co_await NewClient(true)->ListenPacket(ctx, metadata);
  co_return pc;
}

}  // namespace zelk::tuic
