// A value that a widget passes to the widgets inside it (page activity, bottom inset, sheet
// type, item position, the nearest scaffold): attached to one widget, found by walking up from
// any widget below it. Looking a value up does not subscribe to it.
#pragma once

#include <gtkmm/widget.h>

#include <typeinfo>

namespace zelk::app::widgets {

template <class T>
class Scope {
 public:
  // Attaches the value to `widget` (replacing one it held); it lives as long as the widget.
  static void Attach(Gtk::Widget& widget, T value) {
    g_object_set_data_full(G_OBJECT(widget.gobj()), Key(), new T(std::move(value)),
                           [](gpointer p) { delete static_cast<T*>(p); });
  }
  static void Detach(Gtk::Widget& widget) { g_object_set_data(G_OBJECT(widget.gobj()), Key(), nullptr); }
  // The value on the widget itself, else on its nearest ancestor that has one.
  static T* Find(const Gtk::Widget& from) {
    for (GtkWidget* w = const_cast<GtkWidget*>(from.gobj()); w; w = gtk_widget_get_parent(w))
      if (auto* v = static_cast<T*>(g_object_get_data(G_OBJECT(w), Key()))) return v;
    return nullptr;
  }
  // The same, starting above the widget.
  static T* FindAbove(const Gtk::Widget& from) {
    const Gtk::Widget* parent = from.get_parent();
    return parent ? Find(*parent) : nullptr;
  }

 private:
  static const char* Key() { return typeid(T).name(); }
};

}  // namespace zelk::app::widgets
