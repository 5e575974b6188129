// Headers precompiled once for the kernel's and the core's packages: the shared set plus the
// kernel's common interfaces (errors, buffers, connections, metadata, the adapter, provider,
// tunnel and rule interfaces, logging, the option decoder, TLS settings, the resolver, the
// dialer's options and the interface cache), the TLS engine's client and server that the
// transports and listeners build on, and the thread and OpenSSL headers they bring. Most of
// these packages' units include them, and parsed them again each time (the TLS engine's
// headers alone in 40 to 66 of the units).
#pragma once
#include "cmake/asio_pch.h"
#include "kernel/api/provider/provider.h"
#include "kernel/api/rule.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/buffered.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/component/dialer/options.h"
#include "kernel/component/iface/iface.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/hello_builder.h"
#include "cmake/pch_kernel_uses.h"
