// The version 1 handshake copier: the server relays the TLS handshake record by record in
// both directions and steps aside once each side's Finished has passed; the inner protocol
// then follows on the bare connection.
#pragma once

#include "kernel/transport/shadowtls/record.h"

namespace zelk::shadowtls {

// Copies frames from src to dst up to and including the first handshake record behind a
// change_cipher_spec (the encrypted Finished); nothing behind it is read. Any record type but
// handshake and change_cipher_spec fails, after it was forwarded, with
// "shadow-tls: unexpected TLS record type: %d".
netio::Task<Result<void>> copyUntilHandshakeFinished(netio::ConnPtr dst, netio::ConnPtr src);

Error UnexpectedRecordType(uint8_t type);

}  // namespace zelk::shadowtls
