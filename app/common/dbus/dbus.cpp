/*
 * Turns GLib's asynchronous D-Bus calls into futures and builds a property read on top of them. A
 * failed call arrives as an Error inside the result, not as an exception, and a successful reply
 * is held by a shared pointer that owns its GVariant reference.
 */
#include "app/common/dbus/dbus.h"

namespace zelk::ui {
namespace {

std::shared_ptr<GVariant> Own(GVariant* v) { return std::shared_ptr<GVariant>(v, VariantUnref{}); }

}  // namespace

Future<Result<std::shared_ptr<GVariant>>> DBusCall(GDBusConnection* bus, const char* name, const char* path,
                                                   const char* iface, const char* method, GVariant* args,
                                                   int timeoutMs) {
  using C = Completer<Result<std::shared_ptr<GVariant>>>;
  // Lives on the heap because the call outlasts this function; the callback takes it back into a
  // unique_ptr, so both the error and the reply path free it.
  auto* c = new C();
  auto f = c->future();
  g_dbus_connection_call(
      bus, name, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<C> c(static_cast<C*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (!reply) {
          std::string message = error ? error->message : "D-Bus call failed";
          if (error) g_error_free(error);
          c->Complete(Fail(Error::Io(message)));
          return;
        }
        c->Complete(Own(reply));
      },
      c);
  return f;
}

Task<Result<std::shared_ptr<GVariant>>> DBusGetProperty(GDBusConnection* bus, std::string name, std::string path,
                                                        std::string iface, std::string property) {
  auto reply = co_await DBusCall(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", iface.c_str(), property.c_str()));
  if (!reply) co_return Fail(reply.error());
  GVariant* inner = nullptr;
  // Get wraps the value in a variant; "(v)" unpacks it with a new reference, which Own takes over.
  g_variant_get(reply->get(), "(v)", &inner);
  co_return Own(inner);
}

}  // namespace zelk::ui
