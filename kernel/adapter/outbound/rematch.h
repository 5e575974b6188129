// The outbound of type "rematch": it carries no traffic; dialling through it labels the
// connection's metadata with a rematch name and/or a sub-rule set, after which the rule engine
// matches the connection again.
#pragma once

#include <optional>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"

namespace zelk::outbound {

struct RematchOption : BasicOption {
  std::string Name;
  // Present with an empty text clears the field it sets.
  std::optional<std::string> TargetRematchName;
  std::optional<std::string> TargetSubRule;
  static constexpr std::string_view kTypeName = "RematchOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &RematchOption::Name),
      structure::Field("target-rematch-name", &RematchOption::TargetRematchName, structure::kOmitEmpty),
      structure::Field("target-sub-rule", &RematchOption::TargetSubRule, structure::kOmitEmpty));
};

class Rematch final : public Base {
 public:
  Rematch(BaseOption opt, std::optional<std::string> targetRematchName, std::optional<std::string> targetSubRule)
      : Base(std::move(opt)),
        target_rematch_name_(std::move(targetRematchName)),
        target_sub_rule_(std::move(targetSubRule)) {}

  // Both update the metadata and hand back a connection that carries nothing (REJECT's).
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;

 private:
  void Update(api::Metadata& metadata) const;

  std::optional<std::string> target_rematch_name_;
  std::optional<std::string> target_sub_rule_;
};

// Fails with "rematch <name> requires at least one of target-rematch-name or target-sub-rule"
// when neither key is present.
Result<std::shared_ptr<Rematch>> NewRematch(RematchOption option);

}  // namespace zelk::outbound
