// The HTTP/1.1 heads of the upgrade exchange: written by the client, read by either side from
// a buffered connection whose bytes behind the head stay buffered (they are the first frames).
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/net/buffered.h"
#include "kernel/transport/ws/config.h"

namespace zelk::ws {

inline constexpr size_t kMaxHeadBytes = 16 * 1024;

// The first value under the canonical form of name, "" when there is none.
std::string HeaderGet(const Header& h, std::string_view name);
void HeaderSet(Header& h, std::string_view name, std::string value);

struct ResponseHead {
  int status = 0;
  std::string status_text;  // "101 Switching Protocols"
  Header header;
};

struct RequestHead {
  std::string method;
  std::string target;  // path and query as sent
  std::string host;    // the Host line
  Header header;       // without Host
};

// "GET <target> HTTP/1.1", the Host line, the User-Agent line, then the other header lines in
// name order.
std::string WriteRequestHead(const RequestHead& req);
std::string WriteResponseHead(int status, const Header& header);

// A head too long, malformed or cut off by the end of the stream is an error.
netio::Task<Result<ResponseHead>> ReadResponseHead(net::BufferedConn& conn);
netio::Task<Result<RequestHead>> ReadRequestHead(net::BufferedConn& conn);

}  // namespace zelk::ws
