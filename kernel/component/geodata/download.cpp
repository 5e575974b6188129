/*
 * Fetches a URL and writes the body to a path chunk by chunk. A blocking wrapper starts the
 * coroutine on a private runtime and sleeps on a future until the completion handler fills it.
 * Errors of the request, the file and thrown exceptions all come back as one Result.
 */
#include "kernel/component/geodata/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/http/http.h"

namespace zelk::geodata {
namespace {

// A function-local static: the first download starts the runtime, and concurrent first callers
// wait for that one initialisation.
Runtime& DownloadRuntime() {
  // Never destroyed: connections opened for a download may outlive its caller.
  static Runtime* rt = [] {
    auto* r = new Runtime(1);
    r->Start();
    return r;
  }();
  return *rt;
}

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // A write may take only part of the bytes: if 4096 of 10000 are taken, the loop goes on with the
  // remaining 5904. An interrupted call is repeated, while a return of 0 counts as failure so the
  // loop cannot spin.
  Result<void> WriteAll(std::string_view bytes, const std::string& path) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failf("write {}: {}", path, std::strerror(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

boost::asio::awaitable<Result<void>> downloadToPath(std::string url, std::string path) {
  auto [ctx, release] = WithTimeout(Context::Background(), kDownloadTimeout);
  auto resp = co_await http::HttpRequest(ctx, url, "GET", {}, {});
  if (!resp) co_return Fail(resp.error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) co_return Failf("open {}: {}", path, std::strerror(errno));
  // Takes over the descriptor, so each co_return below closes it.
  File file(fd);
  // The body goes to the file as it arrives; what arrived before a failure stays there.
  for (;;) {
    auto chunk = co_await resp->ReadChunk();
    if (!chunk) co_return Fail(chunk.error());
    if (chunk->empty()) co_return Result<void>{};
    if (auto w = file.WriteAll(*chunk, path); !w) co_return w;
  }
}

// The handler refers to the local promise, which works because get() keeps this frame alive until
// the result is set. Never call it on the download thread itself: that thread would wait for work
// only it can run.
Result<void> DownloadToPathAndWait(const std::string& url, const std::string& path) {
  std::promise<Result<void>> done;
  auto future = done.get_future();
  boost::asio::co_spawn(DownloadRuntime().MakeStrand(), downloadToPath(url, path),
                        [&done](std::exception_ptr e, Result<void> r) {
                          done.set_value(e ? Result<void>(Fail(ErrorFromException(e))) : std::move(r));
                        });
  return future.get();
}

}  // namespace zelk::geodata
