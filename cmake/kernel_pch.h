// Headers precompiled once for the kernel's and the core's packages: the shared set plus the
// kernel's common interfaces (errors, buffers, connections, metadata, the adapter, tunnel and
// rule interfaces, logging, the option decoder, TLS settings and the resolver) and the thread
// and OpenSSL headers they bring. Most of these packages' units include them, and parsed them
// again each time.
#pragma once
#include "cmake/asio_pch.h"
#include "kernel/api/rule.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/component/resolver/resolver.h"
#include "cmake/pch_kernel_uses.h"
