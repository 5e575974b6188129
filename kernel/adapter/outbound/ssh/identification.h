// The client's identification line (RFC 4253, section 4.2) as the outbound draws it. libssh
// always announces itself ("SSH-2.0-libssh_..."), with no option to change it, and hashes
// the text it sent into the key exchange. So the text goes out in two places that must agree:
// the session thread rewrites libssh's copy in place (AdoptIdentification) once libssh has
// sent its line, and the relay between libssh's socket and the server swaps the line on the
// wire (IdentificationConn), holding back every later byte of libssh until the session
// thread is done, so the server cannot answer the key exchange before both agree.
#pragma once

#include <memory>
#include <string>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"

struct ssh_session_struct;

namespace zelk::outbound::ssh {

// Called on the session thread between non-blocking connect steps. Once libssh has sent its
// line, replaces libssh's copy by `wanted` when it fits (libssh's own text is longer than any
// drawn one) and wakes `adopted` with 1, or with 0 when libssh's text stays; false while
// libssh has not sent its line yet.
bool AdoptIdentification(ssh_session_struct* session, const std::string& wanted,
                         const std::shared_ptr<notify::Waker>& adopted);

// libssh's end of the relay: reads its identification line, waits for `adopted`, and gives
// the wanted line in its place (libssh's own when it stayed), then everything as it comes.
// Writes pass straight through.
netio::ConnPtr NewIdentificationConn(netio::ConnPtr libssh, std::string wanted, std::shared_ptr<notify::Waker> adopted);

}  // namespace zelk::outbound::ssh
