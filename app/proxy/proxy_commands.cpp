/*
 * Builds command lists as plain data: nothing here starts a process or reads the environment. The
 * desktop's name list is split and mapped to a backend, and that backend decides whether a
 * gsettings or a KDE list is built. A start list writes the bypass list and addresses first and
 * the switch last. A stop list holds the switch alone, so the stored addresses stay as they were.
 */
#include "app/proxy/proxy_commands.h"

#include <filesystem>

#include "app/common/utils/text.h"

namespace zelk::app {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
// Each name is used as a gsettings child schema ("org.gnome.system.proxy.http") and, for KDE, as
// both key prefix and URL scheme.
constexpr std::string_view kTypes[] = {"http", "https", "socks"};

std::string SchemaOf(LinuxProxyBackend backend) {
  // kde would get the GNOME schema here; both builders branch off before that can happen.
  return backend == LinuxProxyBackend::mate ? "org.mate.system.proxy" : "org.gnome.system.proxy";
}

std::vector<ProxyCommand> GSettingsStart(const std::string& schema, const std::vector<std::string>& bypass, int port) {
  std::vector<ProxyCommand> out;
  out.push_back({"gsettings", {"set", schema, "ignore-hosts", LinuxProxyCommands::formatGSettingsStringList(bypass)}});
  for (auto type : kTypes) {
    std::string child = schema + "." + std::string(type);
    out.push_back({"gsettings", {"set", child, "host", kLoopback}});
    out.push_back({"gsettings", {"set", child, "port", std::to_string(port)}});
  }
  // Kept last because the runner stops at the first failure: if a host or port cannot be written,
  // the run never reaches this switch.
  out.push_back({"gsettings", {"set", schema, "mode", "manual"}});
  return out;
}

ProxyCommand KdeCommand(const std::string& tool, const std::string& home, const std::string& key, std::string value) {
  // The home directory "/home/u" gives "/home/u/.config/kioslaverc".
  std::string file = (std::filesystem::path(home) / ".config" / "kioslaverc").string();
  return {tool, {"--file", file, "--group", "Proxy Settings", "--key", key, std::move(value)}};
}

}  // namespace

std::string BackendText(LinuxProxyBackend backend) {
  switch (backend) {
    case LinuxProxyBackend::gnome:
      return "LinuxProxyBackend.gnome";
    case LinuxProxyBackend::mate:
      return "LinuxProxyBackend.mate";
    case LinuxProxyBackend::kde:
      return "LinuxProxyBackend.kde";
  }
  // Reached only by a value outside the enumerators.
  return "LinuxProxyBackend.gnome";
}

namespace LinuxProxyCommands {

std::set<std::string> desktops(const std::optional<std::string>& desktop) {
  std::set<std::string> out;
  if (!desktop) return out;
  size_t start = 0;
  for (;;) {
    size_t at = desktop->find(':', start);
    // For "ubuntu:GNOME" the first colon is at 6, giving "UBUNTU"; the next search starts at 7,
    // finds no colon and takes the rest, "GNOME".
    std::string piece =
        ui::Upper(ui::Trim(desktop->substr(start, at == std::string::npos ? std::string::npos : at - start)));
    if (!piece.empty()) out.insert(piece);
    // Checked after the insert, so the piece behind the last colon still counts.
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

std::optional<LinuxProxyBackend> preferredBackend(const std::optional<std::string>& desktop) {
  auto names = desktops(desktop);
  // The order settles lists that name several desktops: "GNOME:KDE" gives kde.
  if (names.contains("KDE")) return LinuxProxyBackend::kde;
  if (names.contains("MATE")) return LinuxProxyBackend::mate;
  // "X-Cinnamon" becomes "X-CINNAMON", which matches none of these, so it names no preferred
  // backend.
  for (const char* name : {"GNOME", "CINNAMON", "BUDGIE", "UNITY"}) {
    if (names.contains(name)) return LinuxProxyBackend::gnome;
  }
  return std::nullopt;
}

std::string formatGSettingsStringList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    for (char c : list[i]) {
      // An unescaped quote would end the string early: it's is written as 'it\'s'.
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\'') {
        out += "\\'";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out + "]";
}

std::vector<ProxyCommand> buildStartForBackend(LinuxProxyBackend backend, const std::vector<std::string>& bypass,
                                               const std::string& home, const std::string& tool, int port) {
  // The gsettings lists need neither home nor tool.
  if (backend != LinuxProxyBackend::kde) return GSettingsStart(SchemaOf(backend), bypass, port);
  std::string noProxy;
  for (size_t i = 0; i < bypass.size(); ++i) noProxy += (i > 0 ? "," : "") + bypass[i];
  std::vector<ProxyCommand> out;
  // Written even when bypass is empty, so that a list from an earlier start is replaced.
  out.push_back(KdeCommand(tool, home, "NoProxyFor", noProxy));
  for (auto type : kTypes) {
    out.push_back(KdeCommand(tool, home, std::string(type) + "Proxy",
                             std::string(type) + "://" + kLoopback + ":" + std::to_string(port)));
  }
  // Last for the same reason as the gsettings mode.
  out.push_back(KdeCommand(tool, home, "ProxyType", "1"));
  return out;
}

std::vector<ProxyCommand> buildStopForBackend(LinuxProxyBackend backend, const std::string& home,
                                              const std::string& tool) {
  if (backend != LinuxProxyBackend::kde) return {{"gsettings", {"set", SchemaOf(backend), "mode", "none"}}};
  return {KdeCommand(tool, home, "ProxyType", "0")};
}

}  // namespace LinuxProxyCommands
}  // namespace zelk::app
