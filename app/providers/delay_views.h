// The delay a proxy card shows and whether a test of it is running. A group stands for the
// proxy its selection finally leads to, measured under the test URL of the last group on the
// way; each view watches only its own entry, so a delay event for one proxy rebuilds only
// that proxy's views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/models/derived/record_text.h"
#include "app/store/store.h"

namespace zelk::app {

// A proxy (or group) name and the test URL asked for (none or blank: the effective one).
struct DelayViewKey {
  static constexpr std::string_view kRecordName = "DelayViewKey";
  std::string proxyName;
  std::optional<std::string> testUrl;
  bool operator==(const DelayViewKey&) const = default;
  auto fields() const { return FieldList(Named("proxyName", proxyName), Named("testUrl", testUrl)); }
};

// The delay stored for the proxy the name leads to (as shown, already scaled), or none.
extern const ui::store::DerivedFamily<std::optional<int64_t>, DelayViewKey> delayProvider;
// Whether a delay test of that proxy under that URL is in flight.
extern const ui::store::DerivedFamily<bool, DelayViewKey> delayTestPendingProvider;

}  // namespace zelk::app
