// The order of a page's requests for one piece of state: each request takes a number as it is
// sent, and its answer is applied only while no answer to a later request has been, so that a
// slow answer (a poll sent before a refresh) does not bring back what a later one replaced.
#pragma once

#include <cstdint>

namespace zelk::app::account {

class AnswerOrder {
 public:
  uint64_t Send() { return ++sent_; }
  // Whether the answer to request `n` is still the newest; it then counts as applied.
  bool Apply(uint64_t n) {
    if (n < applied_) return false;
    applied_ = n;
    return true;
  }

 private:
  uint64_t sent_ = 0, applied_ = 0;
};

}  // namespace zelk::app::account
