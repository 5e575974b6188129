// What session resumption reads from a peer; the first byte picks:
//   0: a client's pre_shared_key extension (a server reads it), checked to encode again to
//      the same bytes when it offers one identity;
//   1: a NewSessionTicket body (a client makes a session of it), the session's PSK of the
//      suite's hash length and its ticket the message's;
//   2: a ticket a client shows a server, which only the server's own sealed tickets open; the
//      input's bytes sealed as a ticket open to what was sealed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "kernel/component/tls/engine/constants.h"
#include "kernel/component/tls/engine/messages.h"
#include "kernel/component/tls/engine/psk.h"
#include "kernel/component/tls/engine/session.h"

namespace tls = zelk::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const tls::ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto psks = tls::DecodeOfferedPsks(in);
      if (!psks) return 0;
      ZELK_FUZZ_CHECK(!psks->identities.empty() && psks->identities.size() == psks->binders.size(),
                      "one binder per identity");
      ZELK_FUZZ_CHECK(psks->binders_size <= in.size(), "the binders lie inside the extension");
      if (psks->identities.size() == 1) {
        const auto& id = psks->identities[0];
        tls::Bytes again = tls::EncodeOfferedPsk(id.identity, id.obfuscated_age, psks->binders[0].size());
        tls::WriteBinder(again, psks->binders[0]);
        ZELK_FUZZ_CHECK(again == tls::Bytes(in.begin(), in.end()), "one identity encodes to its bytes");
        ZELK_FUZZ_CHECK(psks->binders_size == tls::BindersSize(psks->binders[0].size()), "binders size");
      }
      return 0;
    }
    case 1: {
      const tls::SuiteInfo* suite = tls::LookupSuite(tls::kAes256GcmSha384);
      const tls::Bytes secret(48, 7);
      auto session = tls::SessionFromTicket(*suite, secret, in, "h3");
      if (!session) return 0;
      auto t = tls::ParseNewSessionTicket(in);
      ZELK_FUZZ_CHECK(t.has_value(), "a session comes from a ticket that parses");
      ZELK_FUZZ_CHECK((*session)->psk.Size() == 48, "the PSK has the suite's hash length");
      ZELK_FUZZ_CHECK((*session)->ticket == t->ticket, "the identity is the ticket");
      ZELK_FUZZ_CHECK((*session)->lifetime <= tls::kMaxTicketLifetime, "no lifetime beyond seven days");
      return 0;
    }
    default: {
      static auto keys = *tls::TicketKeys::New(tls::Bytes(32, 0x42));
      ZELK_FUZZ_CHECK(!keys->Open(in), "only sealed tickets open");
      tls::TicketContents c;
      c.cipher_suite = tls::kAes128GcmSha256;
      const size_t split = in.size() / 3;
      c.psk =
          tls::SecretBytes(tls::Bytes(in.begin(), in.begin() + static_cast<ptrdiff_t>(std::min<size_t>(split, 255))));
      c.alpn.assign(in.begin() + static_cast<ptrdiff_t>(split),
                    in.begin() + static_cast<ptrdiff_t>(std::min(2 * split, split + 255)));
      c.app_data.assign(in.begin() + static_cast<ptrdiff_t>(2 * split), in.end());
      c.issued_ms = size;
      auto sealed = keys->Seal(c);
      ZELK_FUZZ_CHECK(sealed.has_value(), "contents within their limits seal");
      auto back = keys->Open(*sealed);
      ZELK_FUZZ_CHECK(back.has_value(), "a sealed ticket opens");
      ZELK_FUZZ_CHECK(back->alpn == c.alpn && back->app_data == c.app_data && back->issued_ms == c.issued_ms &&
                          tls::Bytes(back->psk.View().begin(), back->psk.View().end()) ==
                              tls::Bytes(c.psk.View().begin(), c.psk.View().end()),
                      "a ticket opens to what was sealed");
      return 0;
    }
  }
}
