// Test support: a scripted outer layer under Vision. Reads come from the script (the plaintext
// of its records), writes are kept; input and raw input are what it holds when Vision leaves
// it for the raw connection.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/secure_layer.h"

namespace zelk::vision::visiontest {

class FakeLayer final : public net::testconn::WritesConn, public netio::SecureLayer {
 public:
  FakeLayer(std::deque<std::string> script, netio::ConnPtr raw, uint16_t version = 0x0304)
      : WritesConn(std::move(script)), raw_(std::move(raw)), version_(version) {}
  std::string input, raw_input;

  netio::ConnPtr RawConn() const override { return raw_; }
  std::string_view LayerKind() const override { return "fake"; }
  uint16_t TLSVersion() const override { return version_; }
  bool HandshakeComplete() const override { return true; }
  size_t InputLen() const override { return input.size(); }
  size_t TakeInput(std::span<std::byte> p) override { return Take(input, p); }
  size_t RawInputLen() const override { return raw_input.size(); }
  size_t TakeRawInput(std::span<std::byte> p) override { return Take(raw_input, p); }

 private:
  static size_t Take(std::string& from, std::span<std::byte> p) {
    size_t n = std::min(p.size(), from.size());
    std::memcpy(p.data(), from.data(), n);
    from.erase(0, n);
    return n;
  }
  netio::ConnPtr raw_;
  uint16_t version_;
};

}  // namespace zelk::vision::visiontest
