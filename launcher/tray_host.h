// Test support: the desktop's tray host as the launcher meets it on the session bus. It owns the
// StatusNotifierWatcher name, records the item that registers, and reads and clicks the item's
// menu over com.canonical.dbusmenu, on a connection of its own.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/common/dbus/dbus.h"

namespace zelk::testing {

// One menu node as the tray item reports it; a property missing from the reply keeps its default
// here.
struct TrayMenuEntry {
  int32_t id = 0;
  std::string label;
  int32_t toggleState = -1;  // -1: not a check item
};

// Create it, check ready(), then let WaitForItem fill item_ and menu_path_, which Menu, Find and
// Click address their calls to. Registrations are handled on the thread that calls WaitForItem, so
// these fields need no lock.
class TrayHost {
 public:
  // An early return leaves ready_ false and the later handles null or zero, which the destructor
  // tests for.
  TrayHost() : context_(g_main_context_new()) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return;
    // A private connection, not GLib's shared one for the session bus, so the destructor can close
    // it without cutting off other users in the process.
    bus_ = g_dbus_connection_new_for_address_sync(address,
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, nullptr);
    g_free(address);
    if (bus_ == nullptr) return;
    info_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
        "<arg name='service' type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* call, gpointer self) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          auto* host = static_cast<TrayHost*>(self);
          // A path alone names an item on the caller's own connection.
          host->item_ = service[0] == '/' ? sender : service;
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // Registrations are served on this host's own context, turned while it waits.
    g_main_context_push_thread_default(context_);
    // The object is registered before the name is requested, so an item that reacts to the name's
    // appearance finds the method already there.
    reg_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                             nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    ui::VariantPtr owned(Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */)));
    // Stays 0 when the call fails; a name that another host already owns gives 3, so ready_ is
    // false in both cases.
    guint32 result = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &result);
    ready_ = reg_ != 0 && result == 1;  // the primary owner
  }
  ~TrayHost() {
    if (bus_) {
      if (reg_) g_dbus_connection_unregister_object(bus_, reg_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (info_) g_dbus_node_info_unref(info_);
    g_main_context_unref(context_);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  bool ready() const { return ready_; }

  // Waits for an item to register, then finds its menu as a host does.
  bool WaitForItem(std::chrono::milliseconds limit) {
    // The limit covers only the wait for a registration; the property call after it has its own
    // timeout.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (item_.empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // Runs everything pending without blocking, including the registration handler that sets
      // item_. If several items register in one pass, the last one wins.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ui::VariantPtr menu(Call(item_.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu")));
    if (!menu) return false;
    // Get wraps the property in a variant, so the path is unpacked from it and copied before that
    // variant is released.
    GVariant* path = nullptr;
    g_variant_get(menu.get(), "(v)", &path);
    menu_path_ = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    return true;
  }

  // The process that owns the registered item's name.
  uint32_t ItemProcess() {
    // The bus daemon answers this, not the item; 0 means it gave no reply.
    ui::VariantPtr pid(Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", g_variant_new("(s)", item_.c_str())));
    guint32 value = 0;
    if (pid) g_variant_get(pid.get(), "(u)", &value);
    return value;
  }

  // The whole menu, depth first; empty when the item does not answer.
  std::vector<TrayMenuEntry> Menu() {
    std::vector<TrayMenuEntry> entries;
    // Parent 0 is the root, depth -1 takes all levels, and the empty list asks for every property.
    // The reply holds a revision and then the root node, hence child 1 below.
    ui::VariantPtr reply(Call(item_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
    if (!reply) return entries;
    ui::VariantPtr root(g_variant_get_child_value(reply.get(), 1));
    Collect(root.get(), entries);
    return entries;
  }

  // Fetches the menu afresh on each call; when labels repeat, the first in depth-first order is
  // returned.
  std::optional<TrayMenuEntry> Find(const std::string& label) {
    for (auto& entry : Menu()) {
      if (entry.label == label) return entry;
    }
    return std::nullopt;
  }

  // True means the item replied to the event, not that the entry's action has finished.
  bool Click(int32_t id) {
    ui::VariantPtr reply(Call(item_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
    return reply != nullptr;
  }

 private:
  // A synchronous call, bounded; the reply or null.
  GVariant* Call(const char* name, const char* path, const char* iface, const char* method, GVariant* args) {
    // Waits up to 5000 ms and drops the error's details. The call consumes a floating `args`, and
    // the caller must release the reply.
    return g_dbus_connection_call_sync(bus_, name, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }

  // Adds a node before its children: a root holding A (with child B) and C gives A, B, C.
  static void Collect(GVariant* node, std::vector<TrayMenuEntry>& out) {
    TrayMenuEntry entry;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &entry.id, &props, &children);
    const gchar* label = nullptr;
    // The label points into props, so it is copied before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
    g_variant_lookup(props, "toggle-state", "i", &entry.toggleState);
    // The root, id 0, is only a container: it is left out, but its children are still visited.
    if (entry.id != 0) out.push_back(entry);
    GVariantIter it;
    g_variant_iter_init(&it, children);
    // Each child arrives boxed in a variant of its own and must be unboxed before its fields can
    // be read.
    while (GVariant* boxed = g_variant_iter_next_value(&it)) {
      ui::VariantPtr child(g_variant_get_variant(boxed));
      g_variant_unref(boxed);
      Collect(child.get(), out);
    }
    g_variant_unref(props);
    g_variant_unref(children);
  }

  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint reg_ = 0;
  bool ready_ = false;
  // The bus name calls go to; empty until an item registers, which is what WaitForItem tests.
  std::string item_;
  std::string menu_path_;
};

}  // namespace zelk::testing
