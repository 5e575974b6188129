// Test support: a response writer that records what a handler wrote, for running route trees
// and handlers without a server.
#pragma once

#include <string>

#include "kernel/common/testing/run_task.h"
#include "kernel/hub/web/http.h"

namespace zelk::web::testing {

class RecordingWriter final : public ResponseWriter {
 public:
  Task<Result<void>> Flush() override {
    committed_ = true;
    flushed += body_;
    body_.clear();
    co_return Result<void>{};
  }
  Task<Result<void>> Hijack() override {
    committed_ = hijacked_ = true;
    co_return Result<void>{};
  }
  Task<Result<void>> WriteRaw(std::span<const std::byte> bytes) override {
    raw.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return Result<void>{};
  }
  std::string flushed;
  std::string raw;
};

struct Served {
  int status = 0;
  Fields header;
  std::string body;
};

// Runs one request through the router.
inline Served Serve(const Router& r, std::string method, std::string target, Fields header = {},
                    std::string body = {}) {
  RecordingWriter w;
  auto ex = std::make_shared<Exchange>();
  ex->req.method = std::move(method);
  ex->req.target = target;
  auto q = target.find('?');
  ex->req.path = target.substr(0, q);
  if (q != std::string::npos) ex->req.rawQuery = target.substr(q + 1);
  ex->req.header = std::move(header);
  ex->req.body = std::move(body);
  ex->w = &w;
  zelk::testing::RunTask([&]() -> Task<void> { co_await r.Serve(ex); });
  return Served{w.Status(), w.Header(), w.Body()};
}

}  // namespace zelk::web::testing
