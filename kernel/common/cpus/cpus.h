#pragma once

#include <pthread.h>

#include <string_view>
#include <vector>

namespace zelk {

// The CPUs the calling thread may run on.
std::vector<int> UsableCpus();

// Holds a thread to one CPU; false when the system refuses (the CPU went offline, the cpuset
// no longer has it).
bool HoldToCpu(pthread_t thread, int cpu);

// A thread inherits the CPUs of the thread that starts it: one started from an I/O thread
// held to one CPU would share it. A thread the core starts calls this first to run on what
// the process may use now (its main thread's CPUs, which follow the cgroup's cpuset).
// Best effort: on failure the thread keeps what it inherited.
void RunOnProcessCpus();

// Whether a group of listener sockets on one port gives a client to the socket whose
// SO_INCOMING_CPU is the CPU its packets arrive on. Older kernels pick by the client's
// address alone and leave SO_INCOMING_CPU unused within a group.
bool ReuseportSteersByIncomingCpu();

// Whether a kernel release ("6.1.0-13-amd64") is at least major.minor; false for a release
// that does not start with two numbers.
bool ReleaseAtLeast(std::string_view release, int major, int minor);

}  // namespace zelk
