// Calls a method of the real core over the UI's link, as the benchmarks that start the core do.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/core/ui_peer.h"

namespace zelk::bench {

// Sends one call and waits for its reply, passing over pushed batches; throws on an error
// reply or none within 30 s.
inline nlohmann::json CallCore(zelk::testing::UiPeer& ui, const std::string& id, const std::string& method,
                               nlohmann::json arguments) {
  ui.SendJson({{"id", id}, {"method", method}, {"arguments", std::move(arguments)}});
  for (;;) {
    auto frame = ui.ReadJson(std::chrono::seconds(30));
    if (!frame) throw std::runtime_error(method + ": no reply");
    if (frame->value("id", "") != id) continue;
    if (frame->contains("error")) throw std::runtime_error(method + ": " + frame->at("error").dump());
    return frame->value("result", nlohmann::json());
  }
}

}  // namespace zelk::bench
