// The program the user starts: one instance per user (found through the application id on the
// session bus), one window, and the UI library running inside it. A second start hands its
// command line to the first instance, which brings its window to the front, and exits with 0.
#pragma once

#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>

#include <memory>
#include <string>
#include <vector>

class MyApplication : public Gtk::Application {
 public:
  static constexpr const char* kApplicationId = "com.zelk.cloud";
  static constexpr const char* kTitle = "Zelk云";
  static constexpr int kWidth = 680;
  static constexpr int kHeight = 580;

  static Glib::RefPtr<MyApplication> create();
  // The arguments of the first command line, without the program name.
  const std::vector<std::string>& entryArguments() const { return arguments_; }

 protected:
  MyApplication();
  int on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& commandLine) override;
  void on_activate() override;

 private:
  void CreateWindow();

  std::vector<std::string> arguments_;
  bool have_arguments_ = false;
  std::unique_ptr<Gtk::ApplicationWindow> window_;
};
