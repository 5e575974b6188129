// The REALITY server's reading of a ClientHello (a handshake message with its header): parse,
// key agreement with the client's share, opening of the sealed session id. Checked: a hello
// that authenticates is exactly what sealing its plaintext again gives, so no byte of it can
// change without the authentication failing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "kernel/component/tls/engine/messages.h"
#include "kernel/component/tls/realityserver/server.h"

namespace rs = zelk::realityserver;
namespace reality = zelk::tlsclient::reality;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || data[0] != 1) return 0;
  const zelk::tls::ByteView message(data, size);
  auto hello = zelk::tls::ParseClientHello(message.subspan(4));
  if (!hello) return 0;
  rs::Config config;
  config.PrivateKey.fill(0x42);  // the key the seeds were sealed for
  config.ShortIDs = {{0xa1, 0xb2, 0, 0, 0, 0, 0, 0}};
  config.MaxTimeDiff = std::chrono::seconds(int64_t{1} << 40);  // seeds stay valid
  auto client = rs::Authenticate(*hello, message, config, std::chrono::system_clock::now());
  if (!client) return 0;
  std::vector<uint8_t> again(data, data + size);
  auto plain = reality::SessionIDPlaintext(client->unixTime, client->shortID);
  ZELK_FUZZ_CHECK(reality::SealSessionID(client->authKey, again, plain).has_value(), "reseal fails");
  ZELK_FUZZ_CHECK(std::equal(again.begin(), again.end(), data), "an authenticated hello does not reseal to itself");
  return 0;
}
