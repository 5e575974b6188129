/*
 * Drains a connection into a string, either until a read fails or for an exact count of bytes.
 */
#include "kernel/common/testing/read_all.h"

#include <array>

namespace zelk::testing {

netio::Task<std::string> ReadAll(netio::ConnPtr c) {
  std::string out;
  std::array<std::byte, 65536> buf{};
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

netio::Task<std::string> ReadN(netio::Conn& c, size_t n) {
  std::string out(n, '\0');
  // A failed read may leave out partly filled, so it is emptied.
  if (!co_await netio::ReadFull(c, std::as_writable_bytes(std::span(out)))) out.clear();
  co_return out;
}

}  // namespace zelk::testing
