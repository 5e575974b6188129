// The JLS server's check of a ClientHello as read from a client: the length checks of the
// authentication data, its PSK binders zeroed, and the proof opening for each user. Checked: a
// hello that proves a user stops proving when a byte outside its random and binders changes,
// and goes on proving with its binders zeroed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "kernel/component/tls/engine/psk.h"
#include "kernel/transport/jls/proof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The users the seeds were made for.
  static const std::vector<zelk::jls::User> users = {{"alice", "secret"}, {"bob", "hunter2"}};
  const zelk::tls::ByteView message(data, size);
  auto user = zelk::jls::ProvingUser(users, message);
  if (!user) return 0;
  ZELK_FUZZ_CHECK(*user < users.size(), "user index out of range");
  std::vector<uint8_t> changed(data, data + size);
  changed[4] ^= 0x01;  // the legacy version
  ZELK_FUZZ_CHECK(!zelk::jls::ProvingUser(users, changed), "a changed hello still proves");
  std::vector<uint8_t> unbound(data, data + size);
  zelk::tls::ZeroBinders(unbound);
  ZELK_FUZZ_CHECK(zelk::jls::ProvingUser(users, unbound) == user, "the proof covers the binders");
  return 0;
}
