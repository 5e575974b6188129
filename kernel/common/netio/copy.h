// The copy loop under every relayed connection. It unwraps both ends first: wrappers that
// hold no bytes of their own are bypassed (their cached bytes are written out before), so
// the loop works on the innermost connections. It moves pooled buffers by
// ReadBuffer/WriteBuffer, never copying; two kernel TCP sockets are joined with splice(2) once
// a read fills a whole buffer (a bulk transfer), unless no pipe can be had. Other pairs move a
// bulk transfer through one large region of the loop's, read into by ReadBuffer and written
// out by Write.
// Counting wrappers (CountingConn, the traffic trackers) are bypassed too: the loop reports
// every chunk it moves to their counters, so the counts stay exact.
#pragma once

#include <cstdint>

#include "kernel/common/netio/conn.h"

namespace zelk::netio {

// How the copy takes src's first bytes: after waiting for them (an idle source holds no
// buffer); where they are most likely there already, by a read tried at once on a kernel
// socket (a wait fewer), falling back to the wait when nothing is there yet; or, where none can
// be there yet (an outbound that has been sent nothing it could answer), after a wait that
// tries no read first: a peek tried at once and again on readiness is a system call more.
enum class FirstRead { kWait, kAtOnce, kNotYet };

// Copies src to dst until src reaches end of stream (no error) or an operation fails.
Task<Result<int64_t>> Copy(ConnPtr dst, ConnPtr src, FirstRead first = FirstRead::kWait);

// Half-closes c: CloseWrite on the first connection of its Upstream chain that can do it,
// otherwise a full Close. True when c was half-closed.
bool CloseWriteOrClose(const ConnPtr& c);

}  // namespace zelk::netio
