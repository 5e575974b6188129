/*
 * Applies a dial's effect to the caller's metadata rather than to any network: the stream and
 * packet paths both label it first, then return a connection that has nothing behind it.
 */
#include "kernel/adapter/outbound/rematch.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/reject.h"

namespace zelk::outbound {

Result<std::shared_ptr<Rematch>> NewRematch(RematchOption option) {
  if (!option.TargetRematchName && !option.TargetSubRule) {
    // The check runs before the moves below, while `option.Name` still holds its text for the
    // message.
    return Failf("rematch {} requires at least one of target-rematch-name or target-sub-rule", option.Name);
  }
  BaseOption opt;
  opt.Name = std::move(option.Name);
  opt.Type = api::AdapterType::Rematch;
  opt.ProviderName = std::move(option.ProviderName);
  opt.UDP = true;
  return std::make_shared<Rematch>(std::move(opt), std::move(option.TargetRematchName),
                                   std::move(option.TargetSubRule));
}

void Rematch::Update(api::Metadata& metadata) const {
  // Testing presence, not emptiness, lets "" overwrite a label while an absent target leaves it
  // alone.
  if (target_rematch_name_) metadata.RematchName = *target_rematch_name_;
  if (target_sub_rule_) metadata.SpecialRules = *target_sub_rule_;
}

netio::Task<Result<api::ConnPtr>> Rematch::DialContext(Context, api::MetadataPtr metadata) {
  Update(*metadata);
  co_return NewConn(NewNopConn(), *this);
}

netio::Task<Result<api::PacketConnPtr>> Rematch::ListenPacketContext(Context, api::MetadataPtr metadata) {
  Update(*metadata);
  co_return NewPacketConn(NewNopPacketConn(), *this);
}

}  // namespace zelk::outbound
