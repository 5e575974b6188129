// Headers precompiled once for the packages that do socket and timer work.
#pragma once
// Standard headers that tens of units include beside these.
#include <condition_variable>
#include <fstream>
#include <list>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include "cmake/pch_asio_uses.h"
#include "cmake/pch_json_uses.h"
