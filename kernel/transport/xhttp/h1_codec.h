// HTTP/1.1 message bodies on raw connections: the request and response heads, chunked
// coding of streamed bodies, and the body reader that ends at the body's end.
#pragma once

#include <memory>
#include <string>

#include "kernel/common/net/buffered.h"
#include "kernel/transport/xhttp/message.h"

namespace zelk::xhttp::h1 {

// Header lines in name order and the empty line; names that are no token are left out and
// line breaks inside values become spaces.
std::string HeaderLines(const Header& h);

// How a body ends: after a length, at the last chunk, or at the end of the connection.
struct Framing {
  bool chunked = false;
  int64_t length = -1;  // -1: until the connection ends (responses) or empty (requests)
};
// "http: unsupported transfer encoding" and "http: invalid content length" on bad heads.
Result<Framing> FramingOf(const Header& h, bool request);

// The body as a stream over the buffered connection; Close closes the connection unless
// keepConn is set (the server reuses it for the next request).
netio::ConnPtr NewBodyReader(net::BufferedConnPtr conn, Framing framing, bool keepConn);
// Whether a body reader reached its end.
bool BodyDone(const netio::ConnPtr& body);

// Writes one chunk (nothing for empty data).
netio::Task<Result<void>> WriteChunk(netio::Conn& conn, std::span<const std::byte> data);
netio::Task<Result<void>> WriteLastChunk(netio::Conn& conn);

inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace zelk::xhttp::h1
