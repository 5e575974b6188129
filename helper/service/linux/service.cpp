/*
 * Ties the socket server, the signal listeners and the managed Core into one service run. Start
 * creates the runtime, registers the signals, binds the socket and begins to accept. A signal or a
 * direct call leads to Shutdown, which only begins the drain; Wait blocks until it is done and
 * then releases the Core.
 */
#include "helper/service/linux/service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <exception>

namespace zelk::helper_linux {

struct HelperService::Signals {
  explicit Signals(boost::asio::io_context& io) : set(io) {}
  boost::asio::signal_set set;
};

// core_ is built from config_ and log_, so it must stay declared after both in the class.
HelperService::HelperService(ServiceConfig config)
    : config_(std::move(config)),
      log_(std::make_shared<hub::MessageLog>()),
      core_(std::make_shared<hub::CoreSupervisor>(config_.image, log_, config_.env)) {}

// The server goes before the runtime stops, because draining needs the runtime to keep running its
// handlers. If Wait has already finished, the Core is not released again.
HelperService::~HelperService() {
  if (server_ && !waited_) {
    Shutdown();
    (void)Wait();
  }
  server_.reset();
  if (runtime_) runtime_->Stop();
}

hub::HelperResult<void> HelperService::Start() {
  try {
    runtime_ = std::make_unique<Runtime>(2);
    runtime_->Start();
  } catch (const std::exception& e) {
    return hub::HelperFail(hub::HelperError(e.what()).Context("create helper runtime"));
  }

  if (config_.stop_on_signals) {
    signals_ = std::make_unique<Signals>(runtime_->IoContext());
    boost::system::error_code ec;
    signals_->set.add(SIGTERM, ec);
    if (ec) return hub::HelperFail(hub::HelperError::FromErrno(ec.value()).Context("listen for SIGTERM"));
    signals_->set.add(SIGINT, ec);
    if (ec) return hub::HelperFail(hub::HelperError::FromErrno(ec.value()).Context("listen for SIGINT"));
  }

  server_ = std::make_unique<HelperServer>(*runtime_, ServerConfig{config_.socket_path, config_.owner, config_.limits},
                                           std::make_shared<hub::HelperRoutes>(core_), log_);
  if (auto bound = server_->Bind(); !bound) {
    // With no server, Shutdown and Wait do nothing and the destructor skips the drain.
    server_.reset();
    return bound;
  }
  server_->Start();

  if (signals_) {
    // The listeners stay installed while the helper drains: later signals change nothing.
    struct Rearm {
      HelperService* service;
      void operator()(const boost::system::error_code& ec, int) const {
        // A cancelled wait arrives here with an error and ends the chain.
        if (ec) return;
        service->Shutdown();
        service->signals_->set.async_wait(*this);
      }
    };
    // A signal_set queues signals that arrive while no wait is open, so one caught during the bind
    // starts the shutdown now.
    signals_->set.async_wait(Rearm{this});
  }
  return {};
}

void HelperService::Shutdown() {
  if (server_) server_->Shutdown();
}

hub::HelperResult<void> HelperService::Wait() {
  if (!server_) return {};
  // The drain comes first so that requests still being served can finish before the Core is
  // released.
  server_->WaitDrained();
  waited_ = true;
  auto slot = core_->lock_surviving_poison();
  if (auto released = slot.release_managed_core(); !released) {
    log_->log_message("Helper could not stop the managed Core on shutdown: " + released.error().Message());
  }
  return {};
}

// Fields not named here keep their defaults, so signals are on and Wait returns after the first
// SIGTERM or SIGINT. If Start fails, the destructor cleans up what was already created.
hub::HelperResult<void> run_service(std::string core_sha256) {
  auto owner = hub::owner_from_env();
  if (!owner) return hub::HelperFail(std::move(owner.error()));
  HelperService service(ServiceConfig{.owner = *owner, .image = hub::ProductionCoreImage(std::move(core_sha256))});
  if (auto started = service.Start(); !started) return started;
  return service.Wait();
}

}  // namespace zelk::helper_linux
