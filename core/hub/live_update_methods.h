// The updateConfig method: the live change of single general settings.
#pragma once

#include <string>

#include "core/common/live_update.h"
#include "core/method/arguments.h"

namespace zelk::core {

// Applies the decoded update to the applied configuration and the live state under
// coreStateLock; the result text is "config is not applied" before the first setupConfig
// and after shutdown. A changed control address or secret re-creates the control servers,
// and the answer waits for them to bind: a server that could not start is the result, in
// the words of its log line, while the rest of the update stays applied. Else empty.
netio::Task<std::string> updateConfig(LiveUpdate update);

// The table entry (decoded by withArguments<LiveUpdate>, so an undecodable value answers
// "invalid_arguments" before anything changes).
netio::Task<void> handleUpdateConfig(const MethodCall& call, MethodResponse resp, LiveUpdate update);

}  // namespace zelk::core
