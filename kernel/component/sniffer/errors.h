// The sniffers' errors. Each sentinel has one fixed text and is told apart by equality; the
// "need at least" error says how many bytes from the start of the data a sniffer needs before
// it can decide, and wraps the no-decision sentinel.
#pragma once

#include <cstdint>
#include <optional>

#include "kernel/common/errors/error.h"

namespace zelk::sniffer {

Error ErrUnsupportedSniffer();  // "unsupported sniffer"
Error ErrAllSnifferFailed();    // "all sniffer failed"
Error ErrNoClue();              // "not enough information for making a decision"
Error ErrNotHTTP();             // "not an HTTP"
Error ErrHostIsIP();            // "host is ip"
Error ErrNotQUIC();             // "not QUIC"
Error ErrNotQUICInitial();      // "not QUIC initial packet"
Error ErrQUICDecryption();      // "QUIC decryption failed"
Error ErrNotTLSHeader();        // "not TLS header"
Error ErrNotClientHello();      // "not client hello"

// "not enough information for making a decision, need at least length: <length>".
Error ErrNeedAtLeastData(int64_t length);
// The length of an error made by ErrNeedAtLeastData (not of one that merely wraps it).
std::optional<int64_t> NeedAtLeastLength(const Error& e);

}  // namespace zelk::sniffer
