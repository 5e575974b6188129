// The TLS and HTTP sniffers over arbitrary bytes (the first byte picks the sniffer). Checked:
// the answer is a host, a need for more than the data holds, or one of the sniffer's refusals;
// and a decision taken on a prefix is the decision on the whole data. (Not for HTTP/2: a
// header block is judged as far as it is buffered, so a "host" field may decide before an
// ":authority" field further on arrives.)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/component/sniffer/errors.h"
#include "kernel/component/sniffer/http.h"
#include "kernel/component/sniffer/tls.h"

namespace sn = zelk::sniffer;

namespace {

using Sniff = zelk::Result<std::string> (*)(std::span<const std::byte>);

// "h<host>", "n" for a need, or "e<text>".
std::string Decision(const zelk::Result<std::string>& r, size_t size, bool http) {
  if (r) return "h" + *r;
  if (auto n = sn::NeedAtLeastLength(r.error())) {
    ZELK_FUZZ_CHECK(*n > static_cast<int64_t>(size), "a need asks for more than the data holds");
    return "n";
  }
  const auto& e = r.error();
  if (http) {
    ZELK_FUZZ_CHECK(e == sn::ErrNotHTTP() || e == sn::ErrHostIsIP() || e == sn::ErrNoClue(),
                    "the HTTP sniffer refuses with its own errors");
  } else {
    ZELK_FUZZ_CHECK(e == sn::ErrNotTLSHeader() || e == sn::ErrNotClientHello(),
                    "the TLS sniffer refuses with its own errors");
  }
  return "e" + e.Message();
}

void Check(Sniff sniff, std::span<const std::byte> data, size_t cut, bool http) {
  const std::string whole = Decision(sniff(data), data.size(), http);
  const std::string prefix = Decision(sniff(data.first(cut)), cut, http);
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const bool http2 =
      http && data.size() >= kPreface.size() && std::memcmp(data.data(), kPreface.data(), kPreface.size()) == 0;
  if (prefix != "n" && !http2) ZELK_FUZZ_CHECK(prefix == whole, "more data does not change a decision");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  if (size < 3) return 0;
  const bool http = raw[0] & 1;
  const size_t cut = (size_t{raw[1]} << 8 | raw[2]) % (size - 2);
  std::span<const std::byte> data(reinterpret_cast<const std::byte*>(raw + 3), size - 3);
  const size_t at = std::min(cut, data.size());
  if (http) {
    Check(sn::SniffHTTP, data, at, true);
  } else {
    Check(sn::SniffTLS, data, at, false);
    Check(sn::ReadClientHello, data, at, false);
  }
  return 0;
}
