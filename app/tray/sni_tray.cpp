/*
 * Puts the tray icon and its menu on the session bus and turns the desktop's calls into callbacks.
 * A "show" stores the new description in State, then either signals the change to the host or
 * exports both objects, takes a bus name and registers it with the watcher. The host afterwards
 * pulls the icon and menu through the property and method handlers, which read that same State.
 * Clicks go the other way, from ItemMethod or MenuMethod through State::Native to the owner's
 * callback. "hide" withdraws the objects and the name but keeps the connection for the next show.
 */
#include "app/tray/sni_tray.h"

#include "app/common/dbus/dbus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace zelk::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Used both as the bus name to call and as the interface of the registration method.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before it runs a handler, including the
// argument types. A new property or method therefore needs an entry here as well as a branch in
// the handler.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The argument types here must agree with the format strings in MenuMethod, both where it unpacks
// parameters and where it builds replies. The handler relies on GDBus having checked the incoming
// types.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/><arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow"><arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/></method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/><arg name="updatesNeeded" type="ai" direction="out"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
 </interface>
</node>)xml";

// Counts exports in this process, not live icons: it never goes down, so a bus name is not used
// twice.
std::atomic<int> g_instances{0};

// Finds an encoded item (or the root, id 0) by id.
const Json* FindItem(const Json& items, int64_t id) {
  // Searches depth first, going into an item's submenu before its next sibling. An item without an
  // id is read as -1 and so does not match a real id.
  for (const auto& item : items) {
    if (item.value("id", int64_t{-1}) == id) return &item;
    if (item.contains("items")) {
      if (const Json* found = FindItem(item["items"], id)) return found;
    }
  }
  return nullptr;
}

// Builds the property map of one item. The result is a floating reference, so it must be handed to
// a variant or builder that takes it over, or be sunk and released as GetProperty does.
GVariant* ItemProperties(const Json& item) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  const std::string type = item.value("type", "");
  // A separator carries its type and nothing else; the label and enabled state belong to the other
  // kinds.
  if (type == "separator") {
    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.value("label", "").c_str()));
    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.value("enabled", true)));
    if (type == "checkbox") {
      g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
      g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(item.value("checked", false) ? 1 : 0));
    }
    if (type == "submenu") g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  }
  return g_variant_builder_end(&props);
}

// Builds one node and, through recursion, its children; it takes over the floating props. Depth
// counts the levels still to include: with 1 the direct children are listed but their own lists
// stay empty. A negative depth means no limit, since -1 goes on to -2, -3 and never reaches 0.
GVariant* Layout(int32_t id, GVariant* props, const Json* children, int depth) {
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  if (children && depth != 0) {
    for (const auto& child : *children) {
      const Json* grand = child.contains("items") ? &child["items"] : nullptr;
      g_variant_builder_add(
          &kids, "v",
          Layout(static_cast<int32_t>(child.value("id", int64_t{0})), ItemProperties(child), grand, depth - 1));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, props, &kids);
}

// The root has no entry in the encoded menu, so its properties are made here; they mark it as
// having children.
GVariant* RootProperties() {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&props);
}

}  // namespace

// Everything the bus handlers read. They receive it as a raw pointer, so the objects must be
// unregistered before it is destroyed, which the destructor does. A shared pointer holds it so
// that a running invoke() can keep it alive.
struct SniTray::State {
  NativeCall onNativeCall;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  // Zero means not exported. invoke() uses item_reg to tell an update from a first show.
  guint item_reg = 0;
  guint menu_reg = 0;
  guint name_id = 0;
  std::string bus_name;
  std::string id;
  std::string tool_tip;
  std::string icon_dir;
  std::string icon_name;
  Json menu = Json::array();
  // Raised by each accepted show before the menu is exported or announced, so the host can tell a
  // new layout from the one it holds. The first exported menu has revision 2.
  uint32_t revision = 1;

  void Emit(const char* path, const char* iface, const char* signal, GVariant* args) {
    if (bus) g_dbus_connection_emit_signal(bus, nullptr, path, iface, signal, args, nullptr);
  }
  void Native(const std::string& method, Json args) {
    if (onNativeCall) onNativeCall(method, args);
  }
  // Can be called at any stage, including after a half-finished export, because each id is checked
  // and then set to zero. It leaves bus and the parsed descriptions in place for another show.
  void Unexport() {
    if (!bus) return;
    if (item_reg) g_dbus_connection_unregister_object(bus, item_reg);
    if (menu_reg) g_dbus_connection_unregister_object(bus, menu_reg);
    if (name_id) g_bus_unown_name(name_id);
    item_reg = menu_reg = name_id = 0;
    bus_name.clear();
  }
  ~State() {
    // Must come first: unregistering needs the connection that is released last.
    Unexport();
    if (item_info) g_dbus_node_info_unref(item_info);
    if (menu_info) g_dbus_node_info_unref(menu_info);
    if (bus) g_object_unref(bus);
  }
};

namespace {

void ItemMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  // Copied before the reply, because returning a value gives up the invocation and the strings
  // that belong to it.
  const std::string m = method;
  // Replies before the callback runs, so the desktop does not wait for whatever the application
  // does with the click. Scroll gets this empty reply and has no further effect.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // A left click shows the window; the context menu is the desktop's to draw from the menu.
  if (m == "Activate" || m == "SecondaryActivate") s->Native("onIconActivated", Json());
  if (m == "ContextMenu") s->Native("onMenuRequested", Json());
}

GVariant* ItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  const std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(s->id.c_str());
  if (p == "Title") return g_variant_new_string(s->tool_tip.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconThemePath") return g_variant_new_string(s->icon_dir.c_str());
  if (p == "IconName") return g_variant_new_string(s->icon_name.c_str());
  // Tells the host that the item is more than a menu, so a left click should arrive as Activate.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  if (p == "ToolTip") {
    // The picture list is empty because the icon is given by name. The tool tip text goes in as
    // the title, with no body text.
    return g_variant_new("(s@a(iiay)ss)", s->icon_name.c_str(),
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), s->tool_tip.c_str(), "");
  }
  return nullptr;
}

void MenuMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  const std::string m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
    GVariant* layout;
    // Id 0 stands for the root, which is not among the encoded items and so is not looked up.
    if (parent == 0) {
      layout = Layout(0, RootProperties(), &s->menu, depth);
    } else if (const Json* item = FindItem(s->menu, parent)) {
      layout = Layout(parent, ItemProperties(*item), item->contains("items") ? &(*item)["items"] : nullptr, depth);
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error", "unknown menu item");
      return;
    }
    // The "@" makes the reply take over the floating layout.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", s->revision, layout));
  } else if (m == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Unknown ids are left out of the answer instead of failing the whole group.
      if (const Json* item = FindItem(s->menu, id)) g_variant_builder_add(&out, "(i@a{sv})", id, ItemProperties(*item));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    const Json* item = FindItem(s->menu, id);
    GVariant* props = item ? ItemProperties(*item) : nullptr;
    GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
    // The looked-up value holds its own reference, so the map can go now. It is still floating, so
    // it is sunk first to make the unref release it.
    if (props) g_variant_unref(g_variant_ref_sink(props));
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error", "unknown property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // Worked out before the reply, since event points into the parameters, which may go away with
    // the invocation. Other events, such as hovering, are acknowledged and dropped.
    const bool clicked = std::string(event) == "clicked";
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked) s->Native("onMenuItemSelected", Json{{"id", id}});
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    gint32 id;
    const gchar* event;
    GVariant* payload;
    guint32 ts;
    // The clicked ids are copied out first, so that the reply can be sent and the iterator freed
    // before any application code runs. The clicks are then reported in the order they came.
    std::vector<int32_t> clicked;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &payload, &ts)) {
      if (std::string(event) == "clicked") clicked.push_back(id);
      g_variant_unref(payload);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    for (int32_t c : clicked) s->Native("onMenuItemSelected", Json{{"id", c}});
  } else if (m == "AboutToShow") {
    // No refresh is needed before opening: changes are stored in full by show and announced with
    // LayoutUpdated.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
  }
}

GVariant* MenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer data) {
  auto* s = static_cast<SniTray::State*>(data);
  const std::string p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") {
    // The list ends with a null pointer, which the length -1 below relies on.
    const gchar* dirs[] = {s->icon_dir.c_str(), nullptr};
    return g_variant_new_strv(dirs, -1);
  }
  return nullptr;
}

// No setter is given, as the properties in both descriptions are read-only.
const GDBusInterfaceVTable kItemVTable = {ItemMethod, ItemProperty, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {MenuMethod, MenuProperty, nullptr, {}};

}  // namespace

SniTray::SniTray(NativeCall onNativeCall) : state_(std::make_shared<State>()) {
  state_->onNativeCall = std::move(onNativeCall);
}

SniTray::~SniTray() = default;

const std::string& SniTray::busName() const { return state_->bus_name; }

ui::Task<ui::Result<Json>> SniTray::invoke(std::string method, Json args) {
  // A local owner keeps the State alive across the co_await below, even if the SniTray is
  // destroyed meanwhile.
  std::shared_ptr<State> s = state_;
  if (method == "hide") {
    // Harmless when nothing is shown: Unexport() then finds no ids to release.
    s->Unexport();
    co_return Json(true);
  }
  if (method != "show") co_return ui::Fail(ui::Error::Argument("tray: unknown method " + method));
  if (!args.is_object()) co_return ui::Fail(ui::Error::Argument("tray: show needs a map"));

  namespace fs = std::filesystem;
  const std::string path = args.contains("icon") ? args["icon"].value("path", "") : "";
  // The icon is passed as a directory and a name without extension: "/opt/app/icons/tray.png"
  // becomes "/opt/app/icons" and "tray". Without an icon both are empty.
  s->icon_dir = fs::path(path).parent_path().string();
  s->icon_name = fs::path(path).stem().string();
  s->tool_tip = args.value("toolTip", "");
  s->id = args.value("id", "app");
  s->menu = args.contains("menu") && args["menu"].is_array() ? args["menu"] : Json::array();
  // Comes after the new menu is stored and before either branch below, so a LayoutUpdated signal
  // carries the number that GetLayout will return.
  ++s->revision;

  if (s->item_reg != 0) {
    // Already on the bus: tell the host what changed.
    s->Emit(kItemPath, "org.kde.StatusNotifierItem", "NewIcon", nullptr);
    s->Emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
    s->Emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", s->revision, 0));
    co_return Json(true);
  }
  // Runs until a connection has been obtained, then never again for this State. After a failure
  // bus is still null, so the next show tries anew.
  if (!s->bus) {
    GError* error = nullptr;
    s->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!s->bus) {
      std::string message = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      co_return ui::Fail(ui::Error::Io("tray: " + message));
    }
    s->item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    s->menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  }
  GError* error = nullptr;
  s->item_reg = g_dbus_connection_register_object(s->bus, kItemPath, s->item_info->interfaces[0], &kItemVTable, s.get(),
                                                  nullptr, &error);
  // The menu is exported only if the item was, so error is still null when it is passed a second
  // time, as GError requires.
  if (s->item_reg) {
    s->menu_reg = g_dbus_connection_register_object(s->bus, kMenuPath, s->menu_info->interfaces[0], &kMenuVTable,
                                                    s.get(), nullptr, &error);
  }
  if (!s->item_reg || !s->menu_reg) {
    std::string message = error ? error->message : "cannot export the tray";
    if (error) g_error_free(error);
    // Takes back the item if only the menu failed; a leftover item_reg would make the next show
    // look like an update.
    s->Unexport();
    co_return ui::Fail(ui::Error::Io("tray: " + message));
  }
  // For process 1234 the first export is named org.kde.StatusNotifierItem-1234-1, and showing
  // again after a hide gives -2. Both objects are exported by now, so the host can read them as
  // soon as it learns the name.
  s->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_instances);
  s->name_id = g_bus_own_name_on_connection(s->bus, s->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                            nullptr, nullptr);
  // Without a watcher (no tray host on this desktop) the icon cannot be shown.
  auto reply = co_await ui::DBusCall(s->bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                                     g_variant_new("(s)", s->bus_name.c_str()));
  // A refused registration is an answer of false, not an error. Everything is withdrawn, so the
  // next show exports and registers from the start.
  if (!reply) {
    s->Unexport();
    co_return Json(false);
  }
  co_return Json(true);
}

}  // namespace zelk::app
