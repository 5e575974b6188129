// The record that carries one DNS request through the resolver's handler stages: the
// request's own cancellation context, a random id, and which stage produced the answer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/common/context/context.h"
#include "kernel/common/utils/uuid.h"

namespace zelk::context {

// The stage names a handler stage records with SetType.
inline constexpr std::string_view DNSTypeHost = "host";      // a hosts entry answered
inline constexpr std::string_view DNSTypeFakeIP = "fakeip";  // the fake-IP pool answered
inline constexpr std::string_view DNSTypeRaw = "raw";        // an upstream exchange answered

class DNSContext {
 public:
  explicit DNSContext(zelk::Context parent) : ctx_(std::move(parent)), id_(utils::NewUUIDV4()) {}
  DNSContext(const DNSContext&) = delete;
  DNSContext& operator=(const DNSContext&) = delete;

  // The request's context: its deadline, cancellation and error are the parent's.
  const zelk::Context& Ctx() const { return ctx_; }
  bool Done() const { return ctx_.Done(); }
  std::optional<Error> Err() const { return ctx_.Err(); }
  std::optional<TimePoint> Deadline() const { return ctx_.Deadline(); }

  utils::UUID ID() const { return id_; }
  // Stages may run in different tasks of one request, hence the lock.
  void SetType(std::string_view tp) {
    std::lock_guard lock(mu_);
    tp_ = std::string(tp);
  }
  // Empty until a stage has set it.
  std::string Type() const {
    std::lock_guard lock(mu_);
    return tp_;
  }

 private:
  zelk::Context ctx_;
  utils::UUID id_;
  mutable std::mutex mu_;
  std::string tp_;
};

using DNSContextPtr = std::shared_ptr<DNSContext>;

inline DNSContextPtr NewDNSContext(zelk::Context parent) { return std::make_shared<DNSContext>(std::move(parent)); }

}  // namespace zelk::context
