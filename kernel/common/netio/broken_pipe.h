// A write into a socket whose peer has gone raises SIGPIPE, whose default action ends the
// process, unless the call asks otherwise. Asio's sends ask (MSG_NOSIGNAL); splice(2) cannot,
// so a process that splices between sockets must ignore the signal and take EPIPE as the
// connection's error, which the relay already does.
#pragma once

namespace zelk::netio {

// Ignores SIGPIPE for the whole process. Programs it starts get the default back (cmd.cpp).
void IgnoreBrokenPipeSignal();

}  // namespace zelk::netio
