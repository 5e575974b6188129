// The fold plugin's probe (cmake/ZelkCoroFold.cmake): with the plugin, no call of an awaiter's
// await_ready is left in these coroutines.
Probe Starts() { co_return; }
boost::asio::awaitable<void> Awaits() { co_await Inner(); }
