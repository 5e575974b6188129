// Asynchronous D-Bus calls over GDBus as futures, and an owning handle for their replies.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "app/common/async/task.h"
#include "app/common/error/error.h"

namespace zelk::ui {

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The reply of a method call, or the D-Bus error's message as an I/O error. A floating args is
// consumed.
Future<Result<std::shared_ptr<GVariant>>> DBusCall(GDBusConnection* bus, const char* name, const char* path,
                                                   const char* iface, const char* method, GVariant* args,
                                                   int timeoutMs = 5000);

// A property through org.freedesktop.DBus.Properties.Get, unboxed.
Task<Result<std::shared_ptr<GVariant>>> DBusGetProperty(GDBusConnection* bus, std::string name, std::string path,
                                                        std::string iface, std::string property);

}  // namespace zelk::ui
