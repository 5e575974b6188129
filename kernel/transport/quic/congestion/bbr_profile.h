// The tuning profiles of the BBR sender: "standard" (the defaults), "conservative" (gentler
// start-up gains, drain to target, overshoot detection and the sampler's overestimate
// avoidance) and "aggressive" (higher gains, ACK aggregation counted during start-up).
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk::quic::congestion {

enum class BbrProfile { kStandard, kConservative, kAggressive };

// "aggressive" and "conservative" pick those; any other text (empty, "standard", another
// case) picks the standard profile.
BbrProfile ParseBbrProfile(std::string_view name);

struct BbrProfileConfig {
  double high_gain;       // start-up pacing gain
  double high_cwnd_gain;  // start-up and drain window gain
  double drain_gain;
  double congestion_window_gain_constant;  // PROBE_BW window gain
  uint64_t num_startup_rtts;               // rounds without growth that end start-up
  bool drain_to_target;
  bool detect_overshooting;
  uint8_t bytes_lost_multiplier_while_detecting_overshooting;
  bool enable_ack_aggregation_during_startup;
  bool expire_ack_aggregation_in_startup;
  bool enable_overestimate_avoidance;
  bool reduce_extra_acked_on_bandwidth_increase;
};

BbrProfileConfig ConfigForProfile(BbrProfile profile);

}  // namespace zelk::quic::congestion
