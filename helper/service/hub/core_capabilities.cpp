#include "helper/service/hub/core_capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace zelk::hub {

uint64_t core_capability_mask() {
  uint64_t m = 0;
  for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE, CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_SYS_PTRACE}) {
    m |= uint64_t{1} << cap;
  }
  return m;
}

int restrict_core_capabilities(uint64_t keep) {
  // The kernel may know more capabilities than these headers: PR_CAPBSET_READ answers EINVAL
  // past the last one.
  for (unsigned long cap = 0; cap < 64; ++cap) {
    if (::syscall(SYS_prctl, PR_CAPBSET_READ, cap, 0, 0, 0) < 0) break;
    if (keep & (uint64_t{1} << cap)) continue;
    if (::syscall(SYS_prctl, PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return errno;
  }
  if (::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return errno;
  // The bounding set alone is not enough: a root exec gains the inheritable set as well.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; ++i) {
    auto word = static_cast<uint32_t>(keep >> (32 * i));
    data[i].effective = word;
    data[i].permitted = word;
    data[i].inheritable = 0;
  }
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  return 0;
}

}  // namespace zelk::hub
