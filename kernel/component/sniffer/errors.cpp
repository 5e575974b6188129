/*
 * Builds the sniffers' errors from fixed texts and carries a needed byte count inside the message
 * itself: ErrNeedAtLeastData formats it behind two shared constants, and NeedAtLeastLength matches
 * the same constants to read it back.
 */
#include "kernel/component/sniffer/errors.h"

#include <charconv>
#include <string_view>

namespace zelk::sniffer {

namespace {
constexpr std::string_view kNoClue = "not enough information for making a decision";
constexpr std::string_view kNeedPrefix = ", need at least length: ";
}  // namespace

Error ErrUnsupportedSniffer() { return Error("unsupported sniffer"); }
Error ErrAllSnifferFailed() { return Error("all sniffer failed"); }
Error ErrNoClue() { return Error(std::string(kNoClue)); }
Error ErrNotHTTP() { return Error("not an HTTP"); }
Error ErrHostIsIP() { return Error("host is ip"); }
Error ErrNotQUIC() { return Error("not QUIC"); }
Error ErrNotQUICInitial() { return Error("not QUIC initial packet"); }
Error ErrQUICDecryption() { return Error("QUIC decryption failed"); }
Error ErrNotTLSHeader() { return Error("not TLS header"); }
Error ErrNotClientHello() { return Error("not client hello"); }

Error ErrNeedAtLeastData(int64_t length) {
  return Error::Wrap(fmt::format("{}{}{}", kNoClue, kNeedPrefix, length), ErrNoClue());
}

std::optional<int64_t> NeedAtLeastLength(const Error& e) {
  const Error* cause = e.Cause();
  // An error that wraps a length error stops here: its cause's message is the full text with the
  // number, not the bare no-decision text.
  if (!cause || cause->Message() != kNoClue) return std::nullopt;
  std::string_view text = e.Message();
  if (!text.starts_with(kNoClue) || text.substr(kNoClue.size(), kNeedPrefix.size()) != kNeedPrefix) {
    return std::nullopt;
  }
  text.remove_prefix(kNoClue.size() + kNeedPrefix.size());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must reach the end of the text: "length: 12" gives 12, "length: 12 bytes" gives
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace zelk::sniffer
