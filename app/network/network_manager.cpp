/*
 * Reads NetworkManager's active connections over D-Bus and turns them into connectivity kinds or
 * an SSID. Both check() and getSsid() first fetch the paths of the active connections, then ask
 * those paths for their type, one awaited property read at a time. Start() subscribes to property
 * changes and spawns a first Refresh(); a signal that names the connection list spawns another.
 * Refresh() runs check() and publishes the outcome when it differs from last_. Without a bus
 * connection Start() does nothing and both reads fail.
 */
#include "app/network/network_manager.h"

#include <algorithm>
#include <string_view>

#include "app/common/dbus/dbus.h"

namespace zelk::app {
namespace {

constexpr const char* kName = "org.freedesktop.NetworkManager";
constexpr const char* kPath = "/org/freedesktop/NetworkManager";
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";

ui::Task<ui::Result<std::vector<std::string>>> ActivePaths(GDBusConnection* bus) {
  auto v = co_await ui::DBusGetProperty(bus, kName, kPath, kName, "ActiveConnections");
  if (!v) co_return ui::Fail(v.error());
  std::vector<std::string> paths;
  GVariantIter it;
  g_variant_iter_init(&it, v->get());
  // "&o" lends a pointer into the variant's own data: nothing is freed here, and each path is
  // copied while v is still alive.
  const gchar* path = nullptr;
  while (g_variant_iter_next(&it, "&o", &path)) paths.emplace_back(path);
  co_return paths;
}

// The strings are taken by value so that the coroutine's frame owns them across the await; name is
// used again afterwards for the error text.
ui::Task<ui::Result<std::string>> TextProperty(GDBusConnection* bus, std::string path, std::string iface,
                                               std::string name) {
  auto v = co_await ui::DBusGetProperty(bus, kName, path, iface, name);
  if (!v) co_return ui::Fail(v.error());
  // "Type" is a string and "SpecificObject" an object path; g_variant_get_string reads both, but
  // must not be given other types such as a number.
  if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    co_return ui::Fail(ui::Error::Format("unexpected type of " + name));
  }
  co_return std::string(g_variant_get_string(v->get(), nullptr));
}

// Whether a PropertiesChanged signal ("(sa{sv}as)") names ActiveConnections, changed or invalidated.
bool ActiveConnectionsChanged(GVariant* params) {
  // With this signature confirmed, child 1 is the dictionary of changed properties and child 2 the
  // list of invalidated names.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return false;
  GVariant* changed = g_variant_get_child_value(params, 1);
  // A null expected type matches a value of any type, as only the key's presence matters. The
  // lookup returns a new reference, released below.
  GVariant* found = g_variant_lookup_value(changed, "ActiveConnections", nullptr);
  bool named = found != nullptr;
  if (found) g_variant_unref(found);
  g_variant_unref(changed);
  if (named) return true;
  GVariant* invalidated = g_variant_get_child_value(params, 2);
  GVariantIter it;
  g_variant_iter_init(&it, invalidated);
  const gchar* name = nullptr;
  while (!named && g_variant_iter_next(&it, "&s", &name)) named = std::string_view(name) == "ActiveConnections";
  // name points into this variant, so it is released only after the last comparison.
  g_variant_unref(invalidated);
  return named;
}

}  // namespace

// An unlisted type such as "bridge" gives other, not none: the connection is still active.
ConnectivityResult ConnectivityOfType(const std::string& type) {
  if (type == "802-11-wireless") return ConnectivityResult::wifi;
  if (type == "802-3-ethernet") return ConnectivityResult::ethernet;
  if (type == "vpn" || type == "wireguard") return ConnectivityResult::vpn;
  return ConnectivityResult::other;
}

// Either way the monitor ends up owning one reference: a passed bus gets an extra one, and
// g_bus_get_sync already returns one. If the system bus cannot be reached bus_ stays null, which
// the other methods test for.
NetworkManagerMonitor::NetworkManagerMonitor(GDBusConnection* bus) {
  if (bus) {
    bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  } else {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  }
}

// The signal callback holds a bare this, so it is unsubscribed here, while bus_ is still
// referenced.
NetworkManagerMonitor::~NetworkManagerMonitor() {
  *alive_ = false;
  if (bus_ && signal_) g_dbus_connection_signal_unsubscribe(bus_, signal_);
  if (bus_) g_object_unref(bus_);
}

void NetworkManagerMonitor::Start() {
  // A nonzero signal_ marks a running subscription, so a second Start() has no effect.
  if (!bus_ || signal_) return;
  // A change of NetworkManager's active connections reads the list again; its other properties
  // (state, connectivity checks, metered...) change often and say nothing new here.
  signal_ = g_dbus_connection_signal_subscribe(
      bus_, kName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kPath, kName, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
        // The subscription already filters on the interface in the signal's first argument; what
        // is left to check is which property it names.
        if (!ActiveConnectionsChanged(params)) return;
        auto* self = static_cast<NetworkManagerMonitor*>(data);
        self->scope_.Spawn(self->Refresh());
      },
      this, nullptr);
  // Spawned after subscribing, so a change that lands during the first read brings another one.
  scope_.Spawn(Refresh());
}

ui::Task<void> NetworkManagerMonitor::Refresh() {
  // A copy in the coroutine's frame keeps the flag readable after the await, even if the monitor
  // was destroyed meanwhile.
  auto alive = alive_;
  auto results = co_await check();
  if (!*alive || !results) co_return;  // NetworkManager unreachable: nothing to tell
  // last_ starts empty, so the first list read is published, even [none]. The comparison minds the
  // order: [wifi, vpn] and [vpn, wifi] count as different.
  if (last_ == *results) co_return;
  last_ = *results;
  changes_.Add(*results);
}

ui::Task<ui::Result<std::vector<ConnectivityResult>>> NetworkManagerMonitor::check() {
  if (!bus_) co_return ui::Fail(ui::Error::Io("no system bus"));
  auto paths = co_await ActivePaths(bus_);
  if (!paths) co_return ui::Fail(paths.error());
  std::vector<ConnectivityResult> out;
  for (const auto& p : *paths) {
    auto type = co_await TextProperty(bus_, p, kActive, "Type");
    if (!type) continue;  // gone meanwhile
    ConnectivityResult r = ConnectivityOfType(*type);
    // Each kind is kept once, in order of first appearance: ethernet, "vpn" and "wireguard" give
    // [ethernet, vpn].
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  // A successful result is therefore never an empty list.
  if (out.empty()) out.push_back(ConnectivityResult::none);
  co_return out;
}

ui::Task<ui::Result<std::optional<std::string>>> NetworkManagerMonitor::getSsid() {
  if (!bus_) co_return ui::Fail(ui::Error::Io("no system bus"));
  auto paths = co_await ActivePaths(bus_);
  if (!paths) co_return ui::Fail(paths.error());
  for (const auto& p : *paths) {
    auto type = co_await TextProperty(bus_, p, kActive, "Type");
    // A connection whose type cannot be read is passed over, but once a Wi-Fi one is found, a
    // failed read below ends the call with that error.
    if (!type || ConnectivityOfType(*type) != ConnectivityResult::wifi) continue;
    auto ap = co_await TextProperty(bus_, p, kActive, "SpecificObject");
    if (!ap) co_return ui::Fail(ap.error());
    auto ssid = co_await ui::DBusGetProperty(bus_, kName, *ap, "org.freedesktop.NetworkManager.AccessPoint", "Ssid");
    if (!ssid) co_return ui::Fail(ssid.error());
    if (!g_variant_is_of_type(ssid->get(), G_VARIANT_TYPE_BYTESTRING)) {
      co_return ui::Fail(ui::Error::Io("the access point's Ssid is not a byte array"));
    }
    // An SSID is raw bytes without a terminator and may contain zeros, so its length comes from
    // the array.
    gsize n = 0;
    const void* bytes = g_variant_get_fixed_array(ssid->get(), &n, 1);
    co_return std::optional<std::string>(std::string(static_cast<const char*>(bytes), n));
  }
  // A success holding no value: NetworkManager answered, but no Wi-Fi connection was found.
  co_return std::optional<std::string>();
}

}  // namespace zelk::app
