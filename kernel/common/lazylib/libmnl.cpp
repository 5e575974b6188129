// The functions of libmnl that the TUN package's netlink routes and rules call.
#include <libmnl/libmnl.h>

#include "kernel/common/lazylib/lazylib.h"

// The parameter list and the argument list are each passed in parentheses, so that the commas
// inside them do not split the macro's own arguments. The arguments must name the parameters in
// the same order; the compiler would not notice two of one type swapped.
#define MNL(ret, name, params, args) ZELK_LAZY_FUNCTION("libmnl.so.0", ret, name, params, args)
// The mnl_attr_put calls append at the message's tail and raise its length without checking for
// room, so the caller's buffer must be large enough. mnl_attr_put_strz also counts the terminating
// zero.
MNL(uint16_t, mnl_attr_get_type, (const nlattr* a), (a))
MNL(uint32_t, mnl_attr_get_u32, (const nlattr* a), (a))
MNL(nlattr*, mnl_attr_next, (const nlattr* a), (a))
MNL(bool, mnl_attr_ok, (const nlattr* a, int n), (a, n))
MNL(void, mnl_attr_put, (nlmsghdr * h, uint16_t t, size_t n, const void* d), (h, t, n, d))
MNL(void, mnl_attr_put_strz, (nlmsghdr * h, uint16_t t, const char* d), (h, t, d))
MNL(void, mnl_attr_put_u32, (nlmsghdr * h, uint16_t t, uint32_t d), (h, t, d))
MNL(int, mnl_cb_run, (const void* b, size_t n, unsigned seq, unsigned port, mnl_cb_t cb, void* d),
    (b, n, seq, port, cb, d))
MNL(void*, mnl_nlmsg_get_payload, (const nlmsghdr* h), (h))
MNL(void*, mnl_nlmsg_get_payload_offset, (const nlmsghdr* h, size_t at), (h, at))
MNL(void*, mnl_nlmsg_get_payload_tail, (const nlmsghdr* h), (h))
MNL(void*, mnl_nlmsg_put_extra_header, (nlmsghdr * h, size_t n), (h, n))
MNL(nlmsghdr*, mnl_nlmsg_put_header, (void* b), (b))
MNL(int, mnl_socket_bind, (mnl_socket * s, unsigned groups, pid_t pid), (s, groups, pid))
MNL(int, mnl_socket_close, (mnl_socket * s), (s))
MNL(unsigned, mnl_socket_get_portid, (const mnl_socket* s), (s))
MNL(mnl_socket*, mnl_socket_open, (int bus), (bus))
MNL(ssize_t, mnl_socket_recvfrom, (const mnl_socket* s, void* b, size_t n), (s, b, n))
MNL(ssize_t, mnl_socket_sendto, (const mnl_socket* s, const void* b, size_t n), (s, b, n))
#undef MNL
