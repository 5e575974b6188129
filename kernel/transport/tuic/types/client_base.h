// What the clients of both versions share beyond the connection keeper: the counters the pool
// reads, the associations' inboxes, and the opening of a relay stream (counted against the
// limit, its command written first, its close counted a few seconds later) and of a UDP
// association (a fresh id, an inbox, the clean-up on close).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kernel/transport/tuic/types/conn_keeper.h"
#include "kernel/transport/tuic/types/inbox.h"
#include "kernel/transport/tuic/types/on_strand.h"

namespace zelk::tuic::types {

template <class Id, class P>
class ClientBase : public Client {
 public:
  int64_t OpenStreams() const override { return keeper_->OpenStreams(); }
  std::chrono::steady_clock::time_point LastVisited() const override { return keeper_->LastVisited(); }
  void SetLastVisited(std::chrono::steady_clock::time_point t) override { keeper_->SetLastVisited(t); }
  void Close() override { keeper_->Close(); }

  // The receive tasks deliver here.
  void Deliver(Id id, P p) {
    if (auto in = inputs_.Find(id)) in->Push(std::move(p));
  }

 protected:
  ~ClientBase() override {
    keeper_->ForceClose(std::nullopt, kClientClosed);
    inputs_.CloseAll();
  }

  void Keep(DialFunc dial, int64_t max_open_streams, std::function<void(const QuicLive&)> started,
            std::weak_ptr<ClientBase> weak) {
    ConnKeeper::Hooks hooks{std::move(started), [weak] {
                              if (auto c = weak.lock()) c->inputs_.CloseAll();
                            }};
    keeper_ = std::make_shared<ConnKeeper>(std::move(dial), max_open_streams, std::move(hooks));
  }

  struct Relay {
    QuicLive live;
    netio::ConnPtr conn;
  };
  // A bidirectional stream with `head` (made by make_head, whose error is returned) written
  // first; `self` is kept by the stream connection until it closed.
  template <class MakeHead>
  netio::Task<Result<Relay>> OpenRelay(Context ctx, std::shared_ptr<ClientBase> self, MakeHead make_head) {
    auto live = co_await keeper_->Get(ctx);
    if (!live) co_return Fail(live.error());
    if (auto t = keeper_->TakeStream(); !t) co_return Fail(t.error());
    Result<std::vector<std::byte>> head = make_head();
    if (!head) {
      keeper_->GiveBack();
      co_return Fail(head.error());
    }
    auto s = co_await OnStrand(live->strand, OpenBidi(*live));
    if (!s) {
      keeper_->GiveBack();
      keeper_->Defer(*live, s.error());
      co_return Fail(s.error());
    }
    auto conn = NewQuicStreamConn(*live, std::move(*s), [self, live = *live] { self->keeper_->ReleaseLater(live); });
    if (auto w = co_await conn->Write(*head); !w) {
      (void)conn->Close();
      keeper_->Defer(*live, w.error());
      co_return Fail(w.error());
    }
    co_return Relay{*live, std::move(conn)};
  }

  struct Association {
    QuicLive live;
    Id id{};
    std::shared_ptr<BasicInbox<P>> input;
    std::function<void(const QuicLive&, const std::optional<Error>&)> defer;
    std::function<void()> close_defer;
  };
  // The packet connection `Conn`, made from its `Options`, of an association just opened,
  // with the client option's relay mode and relay size.
  template <class Conn, class Options, class ClientOption>
  static std::shared_ptr<Conn> AssociationConn(Association a, const ClientOption& option) {
    return std::make_shared<Conn>(Options{
        .conn_id = a.id,
        .live = std::move(a.live),
        .input = std::move(a.input),
        .mode = option.UdpRelayMode,
        .max_udp_relay_packet_size = option.MaxUdpRelayPacketSize,
        .defer_quic_conn = std::move(a.defer),
        .close_defer = std::move(a.close_defer),
    });
  }

  // An id drawn until free, its inbox, and what the packet connection calls.
  template <class Draw>
  netio::Task<Result<Association>> OpenAssociation(Context ctx, std::shared_ptr<ClientBase> self, Draw draw) {
    auto live = co_await keeper_->Get(ctx);
    if (!live) co_return Fail(live.error());
    if (auto t = keeper_->TakeStream(); !t) co_return Fail(t.error());
    auto [id, input] = inputs_.Add(draw);
    std::weak_ptr<ClientBase> weak = self;
    Association a{*live, id, input, nullptr, nullptr};
    a.defer = [weak](const QuicLive& l, const std::optional<Error>& e) {
      if (auto c = weak.lock()) c->keeper_->Defer(l, e);
    };
    a.close_defer = [self, id = id, live = *live] {
      self->inputs_.Erase(id);
      self->keeper_->ReleaseLater(live);
    };
    co_return a;
  }

  std::shared_ptr<ConnKeeper> keeper_;  // set by Keep

 private:
  static netio::Task<Result<std::shared_ptr<quic::Stream>>> OpenBidi(QuicLive live) {
    co_return co_await live.conn->OpenStream(true);
  }

  BasicInputs<Id, P> inputs_;
};

}  // namespace zelk::tuic::types
