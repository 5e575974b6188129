/*
 * Reports an executor that is not yet set as an error instead of dereferencing nothing.
 */
#include "kernel/listener/typed/inbound.h"

#include "kernel/listener/listener.h"

namespace zelk::listener::typed {

Result<boost::asio::any_io_executor> ListenExecutor() {
  auto ex = listener::GetExecutor();
  if (!ex) return Fail(Error("listener executor not set"));
  return *ex;
}

}  // namespace zelk::listener::typed
