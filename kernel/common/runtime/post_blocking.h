// Work handed to the blocking pool without waiting for it.
#pragma once

#include <functional>

namespace zelk {

// Runs fn on the blocking pool and waits for nothing: set-up work started early that its later
// users wait for themselves (a once-only open or table). fn must not throw.
void PostBlocking(std::function<void()> fn);

}  // namespace zelk
