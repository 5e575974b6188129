// What the configuration and maintenance routes call outside the control interface: the
// kernel's apply sequence, the updaters and the inbound kinds that live in packages of their
// own. The core fills one process-wide set at start (see BindMaintenanceServices); tests hand
// the handlers a set of their own. An empty function means the service is not built in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kernel/api/path.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/errors/error.h"
#include "kernel/config/config.h"
#include "kernel/config/tun.h"
#include "kernel/hub/web/http.h"

namespace zelk::route {

using ConfigPtr = std::shared_ptr<const config::Config>;

struct MaintenanceServices {
  // The home-directory resolver; null is the process's own.
  const api::path* Home = nullptr;

  // The general-settings snapshot of the running kernel.
  std::function<config::General()> GetGeneral;
  // Reads and parses a plain configuration document.
  std::function<Result<ConfigPtr>(std::string path)> ParseWithPath;
  // The kernel's apply sequence, serialised with every other apply.
  std::function<web::Task<void>(ConfigPtr config, bool force)> ApplyConfig;
  // The kernel shutdown run before the process is replaced.
  std::function<void()> Shutdown;

  std::function<web::Task<Result<void>>()> UpdateGeoDatabases;
  // Downloads and installs a new kernel in place of the running executable.
  std::function<web::Task<Result<void>>(std::string executable, std::string channel, bool force)> UpdateCore;
  std::function<web::Task<Result<void>>()> DownloadUI;

  // Inbound kinds that record what they last ran with, so that a patch can start from it.
  std::function<config::Tun()> LastTunConf;
  std::function<void(config::Tun conf, api::TunnelPtr tunnel)> ReCreateTun;
  std::function<void(std::string conf, api::TunnelPtr tunnel)> ReCreateShadowSocks;
  std::function<void(std::string conf, api::TunnelPtr tunnel)> ReCreateVmess;
  std::function<config::TuicServer()> LastTuicConf;
  std::function<void(config::TuicServer conf, api::TunnelPtr tunnel)> ReCreateTuic;

  const api::path& HomePath() const { return Home ? *Home : api::Path(); }
};

// The process-wide set the routes are served with: the kernel's executor and updaters. The
// inbound kinds that record their settings (TUN, TUIC, Shadowsocks, VMess) are bound by their
// packages while the core starts, before any control server runs.
MaintenanceServices& ProcessMaintenanceServices();

// The executor's snapshot, parse, apply and shutdown.
void BindExecutor(MaintenanceServices& services);
// The geo database updater, the kernel self-updater and the process's web UI updater.
void BindUpdaters(MaintenanceServices& services);

}  // namespace zelk::route
