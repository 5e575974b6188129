// The desktop tools' command lists that point the desktop's HTTP, HTTPS and SOCKS proxy
// settings at the kernel's mixed port on 127.0.0.1, or switch them off: gsettings for the GNOME
// family and MATE, kwriteconfig6/5 for KDE. Commands are argument lists, never shell text.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::app {

enum class LinuxProxyBackend { gnome, mate, kde };

// "LinuxProxyBackend.gnome"
std::string BackendText(LinuxProxyBackend backend);

struct ProxyCommand {
  std::string executable;
  std::vector<std::string> arguments;
  bool operator==(const ProxyCommand&) const = default;
};

namespace LinuxProxyCommands {

// The desktop names of XDG_CURRENT_DESKTOP: split at ":", trimmed, upper-cased, empty dropped.
std::set<std::string> desktops(const std::optional<std::string>& desktop);
// KDE, else MATE, else the GNOME family (GNOME, CINNAMON, BUDGIE, UNITY); names compare whole.
std::optional<LinuxProxyBackend> preferredBackend(const std::optional<std::string>& desktop);
// ['a', 'b'] with backslashes doubled and single quotes escaped; [] when empty.
std::string formatGSettingsStringList(const std::vector<std::string>& list);

std::vector<ProxyCommand> buildStartForBackend(LinuxProxyBackend backend, const std::vector<std::string>& bypass,
                                               const std::string& home, const std::string& tool, int port);
std::vector<ProxyCommand> buildStopForBackend(LinuxProxyBackend backend, const std::string& home,
                                              const std::string& tool);

}  // namespace LinuxProxyCommands
}  // namespace zelk::app
