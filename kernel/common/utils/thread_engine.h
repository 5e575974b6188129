// A random engine of the calling thread, made on its first draw and kept on the heap. A
// thread_local engine itself lives in the static thread-local block, which every thread of
// the process clears as it starts whether it ever draws or not: eleven engines of up to
// 5,000 bytes each made that block 40 KiB, resident on each of the core's threads.
#pragma once

#include <memory>

namespace zelk::utils {

// `make` returns the engine (or its seed), once per thread. Each call site passes a lambda of
// its own, so each keeps its own engine, as a function-local thread_local would.
template <class Engine, class Make>
Engine& ThreadEngine(Make make) {
  thread_local std::unique_ptr<Engine> engine;
  if (!engine) engine = std::make_unique<Engine>(make());
  return *engine;
}

}  // namespace zelk::utils
