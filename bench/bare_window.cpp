// The baseline of the launcher's start benchmark: the least a gtkmm-4.0 application does to
// show a window, with the same default size.
#include <gtkmm.h>

namespace {

class BareApplication : public Gtk::Application {
 public:
  BareApplication() : Gtk::Application("com.zelk.cloud.bench.bare", Gio::Application::Flags::NON_UNIQUE) {}

 protected:
  void on_activate() override {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_title("bare gtkmm window");
    window_->set_default_size(680, 580);
    add_window(*window_);
    window_->present();
  }

 private:
  std::unique_ptr<Gtk::Window> window_;
};

}  // namespace

int main(int argc, char** argv) {
  BareApplication app;
  return app.run(argc, argv);
}
