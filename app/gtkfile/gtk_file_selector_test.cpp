// The GTK file dialogs on a virtual display, answered the way a user would: the dialog opens
// in the start folder with the suggested name, an accepted choice comes back as a local path
// (and the picker stores the bytes there), a cancelled one as none.
#include "app/gtkfile/gtk_file_selector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/common/async/testing.h"
#include "app/common/file/file.h"
#include "app/widgets/testing/display_test_setup.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopUntil;
namespace fs = std::filesystem;

// The chooser's dialog once it is on the screen.
GtkFileChooser* ShownDialog() {
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* w = static_cast<GtkWidget*>(g_list_model_get_item(windows, i));
    g_object_unref(w);  // the list keeps it
    if (GTK_IS_FILE_CHOOSER(w) && gtk_widget_get_visible(w)) return GTK_FILE_CHOOSER(w);
  }
  return nullptr;
}

std::string PathOf(GFile* file) {
  if (!file) return "";
  char* p = g_file_get_path(file);
  std::string out = p ? p : "";
  g_free(p);
  g_object_unref(file);
  return out;
}

class GtkFileSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("gtk-file-selector-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "Downloads");
    fs::create_directories(root_ / "elsewhere");
    window_ = GTK_WINDOW(gtk_window_new());
    g_object_ref(window_);
    gtk_window_present(window_);
    chooser_ = std::make_shared<app::GtkFileSelector>(window_);
  }
  void TearDown() override {
    chooser_.reset();
    gtk_window_destroy(window_);
    g_object_unref(window_);
    fs::remove_all(root_);
  }
  GtkFileChooser* WaitForDialog() {
    GtkFileChooser* dialog = nullptr;
    EXPECT_TRUE(RunLoopUntil([&] { return (dialog = ShownDialog()) != nullptr; }, 10s));
    return dialog;
  }
  // The dialog shows a folder once it has read it.
  static bool ShowsFolder(GtkFileChooser* dialog, const fs::path& folder) {
    return RunLoopUntil([&] { return PathOf(gtk_file_chooser_get_current_folder(dialog)) == folder.string(); }, 10s);
  }
  static void Answer(GtkFileChooser* dialog, int response) { gtk_dialog_response(GTK_DIALOG(dialog), response); }

  fs::path root_;
  GtkWindow* window_ = nullptr;
  std::shared_ptr<app::GtkFileSelector> chooser_;
};

TEST_F(GtkFileSelectorTest, TheSaveDialogStartsInTheFolderWithTheNameAndThePickerStoresTheBytes) {
  Picker picker(chooser_, (root_ / "Downloads").string());
  auto saved = ui::Start(picker.saveFile("Zelk云_2024-05-01.log", "line 1\nline 2"));
  GtkFileChooser* dialog = WaitForDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(ShowsFolder(dialog, root_ / "Downloads"));
  char* name = gtk_file_chooser_get_current_name(dialog);
  EXPECT_STREQ(name, "Zelk云_2024-05-01.log");
  g_free(name);
  GFile* elsewhere = g_file_new_for_path((root_ / "elsewhere").c_str());
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(dialog, elsewhere, nullptr));
  g_object_unref(elsewhere);
  ASSERT_TRUE(ShowsFolder(dialog, root_ / "elsewhere"));
  gtk_file_chooser_set_current_name(dialog, "exported.log");
  Answer(dialog, GTK_RESPONSE_ACCEPT);

  ASSERT_TRUE(RunLoopUntil([&] { return saved.IsDone(); }, 10s));
  auto location = saved.Value();
  ASSERT_TRUE(location) << location.error().Text();
  EXPECT_EQ(*location, (root_ / "elsewhere" / "exported.log").string());
  EXPECT_EQ(ui::ReadFileContent((root_ / "elsewhere" / "exported.log").string()), "line 1\nline 2");
  EXPECT_TRUE(RunLoopUntil([] { return ShownDialog() == nullptr; }, 5s)) << "the dialog went away";
}

TEST_F(GtkFileSelectorTest, AnOpenedFileComesBackAsItsPathAndACancelAsNone) {
  const fs::path file = root_ / "Downloads" / "config.yaml";
  std::ofstream(file) << "mixed-port: 7890\n";
  auto picked = chooser_->openFile((root_ / "Downloads").string());
  GtkFileChooser* dialog = WaitForDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(ShowsFolder(dialog, root_ / "Downloads"));
  GFile* chosen = g_file_new_for_path(file.c_str());
  ASSERT_TRUE(gtk_file_chooser_set_file(dialog, chosen, nullptr));
  g_object_unref(chosen);
  // Selected once the folder is read, as a click would have it.
  ASSERT_TRUE(RunLoopUntil([&] { return PathOf(gtk_file_chooser_get_file(dialog)) == file.string(); }, 10s));
  Answer(dialog, GTK_RESPONSE_ACCEPT);
  auto path = ui::testing::Wait(picked, 10s);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, std::optional<std::string>(file.string()));
  ASSERT_TRUE(RunLoopUntil([] { return ShownDialog() == nullptr; }, 5s));

  auto cancelled = chooser_->openFile((root_ / "missing-folder").string());  // a start folder that is gone
  dialog = WaitForDialog();
  ASSERT_NE(dialog, nullptr);
  Answer(dialog, GTK_RESPONSE_CANCEL);
  auto none = ui::testing::Wait(cancelled, 10s);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace zelk::app
