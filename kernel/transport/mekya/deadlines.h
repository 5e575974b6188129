// The read and write deadlines of a session or packet connection, each observed as a signal
// by the queue waits.
#pragma once

#include "kernel/common/net/deadline/deadline.h"

namespace zelk::mekya {

struct pipeDeadlines {
  deadline::PipeDeadline read, write;

  Result<void> SetRead(TimePoint t) {
    read.Set(t);
    return {};
  }
  Result<void> SetWrite(TimePoint t) {
    write.Set(t);
    return {};
  }
};

}  // namespace zelk::mekya
