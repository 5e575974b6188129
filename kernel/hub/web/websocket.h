// The server side of WebSocket as the streams use it: the opening handshake with its plain-text
// refusals, unmasked unfragmented server frames, and the streaming pattern shared by the
// traffic, memory, log and connection streams (WebSocket text frames or a flushed HTTP body).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/hub/web/http.h"

namespace zelk::web {

inline constexpr uint8_t kOpText = 0x1;

// The frame header of a payload of n bytes: 2, 4 or 10 bytes.
std::string wsFrameHeader(uint8_t opcode, uint64_t n);

// Checks the handshake and switches protocols; false after a refusal has been written.
Task<bool> wsUpgrade(ExchangePtr ex);
// One server frame: the header, then the payload.
Task<Result<void>> wsWriteServerMessage(ResponseWriter& w, uint8_t opcode, std::string_view payload);

bool IsWebSocket(const Request& req);

// One JSON object per sample, each followed by a line feed.
class JsonStream {
 public:
  explicit JsonStream(ExchangePtr ex) : ex_(std::move(ex)) {}
  // Upgrades (a WebSocket request) or starts the 200 JSON reply; false when refused.
  Task<bool> Start();
  // Sends the encoded object; the buffer is reused between samples.
  Task<Result<void>> Send(std::string_view json);

 private:
  ExchangePtr ex_;
  bool ws_ = false;
  std::string buf_;
};

}  // namespace zelk::web
