// A NetworkManager of the tests' own on a bus connection: its active connections, each with a
// type, one access point with an SSID, and the PropertiesChanged signal its clients follow.
// The properties are answered on the main context that was the thread's default when it was
// made; the test may change them from another thread.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

namespace zelk::app::testing {

// One vtable serves all the registered objects and sends their reads to Property(). setTypes() and
// setSsid() only alter what later reads return, and clients are told by Changed() alone, so a test
// sets the state first and signals after.
class FakeNetworkManager {
 public:
  explicit FakeNetworkManager(GDBusConnection* conn) : conn_(G_DBUS_CONNECTION(g_object_ref(conn))) {
    // The order of the interfaces matters: the registrations below pick them by index, 0 for the
    // manager, 1 for an active connection and 2 for the access point.
    info_ = g_dbus_node_info_new_for_xml(R"xml(<node>
      <interface name="org.freedesktop.NetworkManager"><property name="ActiveConnections" type="ao" access="read"/></interface>
      <interface name="org.freedesktop.NetworkManager.Connection.Active">
        <property name="Type" type="s" access="read"/><property name="SpecificObject" type="o" access="read"/></interface>
      <interface name="org.freedesktop.NetworkManager.AccessPoint"><property name="Ssid" type="ay" access="read"/></interface>
      </node>)xml",
                                         nullptr);
    // Only the property getter is filled in, since the interfaces declare read-only properties and
    // no methods.
    static const GDBusInterfaceVTable vtable = {
        nullptr,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name, GError** error,
           gpointer data) -> GVariant* {
          // A getter has to return a value or set the error, so a null from Property() reaches the
          // client as a failed read.
          GVariant* value = static_cast<FakeNetworkManager*>(data)->Property(path, name);
          if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "%s is gone", path);
          return value;
        },
        nullptr,
        {}};
    regs_.push_back(g_dbus_connection_register_object(conn_, "/org/freedesktop/NetworkManager", info_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr));
    // Every slot is registered up front, whatever types_ holds. With one type set,
    // ActiveConnection/1 exists on the bus but its Type read fails.
    for (int i = 0; i < kConnections; ++i) {
      regs_.push_back(g_dbus_connection_register_object(
          conn_, ("/org/freedesktop/NetworkManager/ActiveConnection/" + std::to_string(i)).c_str(),
          info_->interfaces[1], &vtable, this, nullptr, nullptr));
    }
    regs_.push_back(g_dbus_connection_register_object(conn_, "/org/freedesktop/NetworkManager/AccessPoint/1",
                                                      info_->interfaces[2], &vtable, this, nullptr, nullptr));
    // Requested after the objects are registered, so whoever sees the name finds them in place.
    // The request completes asynchronously, so the name is not yet owned when the constructor
    // returns.
    name_ = g_bus_own_name_on_connection(conn_, "org.freedesktop.NetworkManager", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                         nullptr, nullptr, nullptr);
  }
  ~FakeNetworkManager() {
    // Undone in reverse: the name goes first, then the objects, whose registrations carry this as
    // their data. conn_ is needed for unregistering and is released last.
    g_bus_unown_name(name_);
    for (guint r : regs_) g_dbus_connection_unregister_object(conn_, r);
    g_dbus_node_info_unref(info_);
    g_object_unref(conn_);
  }
  FakeNetworkManager(const FakeNetworkManager&) = delete;
  FakeNetworkManager& operator=(const FakeNetworkManager&) = delete;

  // The types of the active connections ("802-3-ethernet", "802-11-wireless"...), at most three.
  void setTypes(std::vector<std::string> types) {
    std::lock_guard lock(mu_);
    types_ = std::move(types);
  }
  void setSsid(std::string ssid) {
    std::lock_guard lock(mu_);
    ssid_ = std::move(ssid);
  }
  // NetworkManager's PropertiesChanged naming one property, with a new value or as invalidated.
  void Changed(const char* property, bool invalidated = false) {
    // The uint32 0 stands for the value of whichever property is named, ActiveConnections
    // included, so a client has to read the property again to learn its real value.
    GVariantBuilder changed, gone;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&gone, G_VARIANT_TYPE("as"));
    if (invalidated)
      g_variant_builder_add(&gone, "s", property);
    else
      g_variant_builder_add(&changed, "{sv}", property, g_variant_new_uint32(0));
    // Building the tuple consumes both builders, so neither needs clearing. The null destination
    // broadcasts the signal to every subscriber.
    g_dbus_connection_emit_signal(
        conn_, nullptr, "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", "org.freedesktop.NetworkManager", &changed, &gone), nullptr);
  }

 private:
  static constexpr int kConnections = 3;

  // The property name alone picks the answer, as no two of the interfaces share one; the path
  // matters only for Type. Null means there is no such value.
  GVariant* Property(const std::string& path, const std::string& name) {
    // Held while the values are copied into the variant, so a setter on another thread cannot
    // change them halfway.
    std::lock_guard lock(mu_);
    if (name == "ActiveConnections") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
      // Types beyond the registered slots are left out: five types still list only paths 0, 1 and
      // 2.
      for (size_t i = 0; i < types_.size() && i < kConnections; ++i) {
        g_variant_builder_add(&b, "o",
                              ("/org/freedesktop/NetworkManager/ActiveConnection/" + std::to_string(i)).c_str());
      }
      return g_variant_builder_end(&b);
    }
    if (name == "Type") {
      // The path's last character is the slot: ".../ActiveConnection/2" gives '2' - '0' = 2. This
      // holds while kConnections is at most 10, so that the index stays one digit.
      const size_t i = static_cast<size_t>(path.back() - '0');
      // An index past the list is a connection that ended after the client read the paths; the
      // client gets an error for it.
      return i < types_.size() ? g_variant_new_string(types_[i].c_str()) : nullptr;
    }
    if (name == "SpecificObject") return g_variant_new_object_path("/org/freedesktop/NetworkManager/AccessPoint/1");
    // The size comes from the string, so an SSID with zero bytes is sent whole.
    if (name == "Ssid") return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, ssid_.data(), ssid_.size(), 1);
    return nullptr;
  }

  GDBusConnection* conn_;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<guint> regs_;
  guint name_ = 0;
  std::mutex mu_;
  // A new fake starts with one wired connection, which the monitor's test expects as its first
  // list.
  std::vector<std::string> types_{"802-3-ethernet"};
  std::string ssid_ = "home-net";
};

}  // namespace zelk::app::testing
