// The chain proxy manager in a window on the virtual display, used with the keyboard and the
// X server's pointer: an entry added through the form (its fields checked as typed), enabled,
// disabled and deleted after the question. The list is kept encrypted; enabling and disabling
// apply the current profile again through the setup action, and the configuration written for
// the core (decrypted here as the core reads it) chains every node through the active entry,
// and no longer once it is disabled. The core link is a scripted one.
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/init.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/popover.h>
#include <gtkmm/window.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/actions/setup/setup_action.h"
#include "app/actions/setup/setup_home_testing.h"
#include "app/common/async/testing.h"
#include "app/core/actions/action_testing.h"
#include "app/core/controller/core_controller.h"
#include "app/l10n/l10n.h"
#include "app/pages/landing/landing_proxy_view.h"
#include "app/pages/page_picture_testing.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/state/answering_presenter_testing.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/testing/display_test_setup.h"
#include "app/widgets/theme/paint.h"
// Last: Xlib's macros clash with names in the headers above.
#include "app/widgets/testing/window_testing.h"
#include "app/widgets/testing/x_keyboard_testing.h"
#include "app/widgets/testing/x_pointer_testing.h"

namespace zelk::app::landing {
namespace {

using namespace std::chrono_literals;
using app::testing::Pump;
using app::testing::WaitUntil;

Gtk::Button* ButtonNamed(Gtk::Widget& root, const std::string& name) {
  if (auto* b = dynamic_cast<Gtk::Button*>(&root); b && root.get_mapped() && widgets::AccessibleNameOf(root) == name)
    return b;
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (Gtk::Button* found = ButtonNamed(*c, name)) return found;
  return nullptr;
}
template <class W>
W* First(Gtk::Widget& root) {
  if (auto* w = dynamic_cast<W*>(&root); w && root.get_visible()) return w;
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (W* found = First<W>(*c)) return found;
  return nullptr;
}

class LandingProxyViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Gtk::init_gtkmm_internals(); }
  void SetUp() override {
    AppLocalizations::load("en");
    app::testing::PublishTestTheme();
    prefs_ = std::make_unique<Preferences>(::testing::TempDir() + "/landing_view_prefs_" + std::to_string(::getpid()) +
                                           ".json");
    secure_ = std::make_unique<SecurePreferences>(*prefs_, cipher_);
    Seed();
    ASSERT_FALSE(HasFatalFailure());
    SetupActionLinks links;
    links.landingProxyPrefs = secure_.get();
    rig_ = std::make_unique<app::testing::ScriptedSetupRig>("landing_view", std::move(links));
    store_ = std::make_unique<ui::store::Container>(rig_->Overrides());
    store_->notifier(viewSizeProvider).setValue({900, 700});

    page_ = Gtk::make_managed<Gtk::Box>();
    host_ = std::make_unique<widgets::ModalHost>(*page_);
    window_ = app::testing::PresentInWindow(*host_, 900, 700);
    ASSERT_TRUE(window_);
    globalState().SetPresenter(presenter_);
    // The manager as the dashboard's card opens it: a side sheet 400 wide.
    (void)widgets::showExtend(*page_,
                              [this]() -> Gtk::Widget* {
                                Gtk::Widget* sheet =
                                    LandingProxySheet(*store_, widgets::SheetType::sideSheet, {.prefs = secure_.get()});
                                view_ = First<LandingProxyView>(*sheet);
                                return sheet;
                              },
                              {.maxWidth = 400});
    ASSERT_TRUE(WaitUntil([&] { return view_ && !view_->loading() && host_->top() && host_->top()->value() >= 1; }));
  }
  void TearDown() override {
    globalState().SetPresenter(nullptr);
    if (window_) window_->destroy();
    host_.reset();
    window_.reset();
    Pump(50);
    store_.reset();
    rig_.reset();
    std::filesystem::remove(prefs_->path());
  }
  // The list as stored before the manager opens (none by default).
  virtual void Seed() {}
  void Click(Gtk::Widget& widget) { app::testing::PressAt(window_->gobj(), widget.gobj()); }
  // Clicks into the field and replaces its text with the typed one.
  void Fill(widgets::TextField& field, const std::string& text) {
    Click(field.input());
    app::testing::PressKey(XK_a, true);
    app::testing::PressKey(XK_BackSpace);
    app::testing::TypeText(text);
  }
  Gtk::Button* Named(const std::string& name) { return host_->top() ? ButtonNamed(*host_->top(), name) : nullptr; }
  LandingProxyForm* OpenForm() {
    if (!WaitUntil([&] { return host_->layerCount() == 2 && host_->top()->value() >= 1; })) return nullptr;
    return First<LandingProxyForm>(*host_->top());
  }
  std::string Stored() { return prefs_->getString(SetupAction::kLandingProxyKey).value_or(""); }
  std::string CoreConfiguration() { return rig_->CoreConfiguration(); }
  int Applies() { return rig_->Applies(); }

  PrefsCipher cipher_{ui::Sha256("landing test secret")};
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<SecurePreferences> secure_;
  std::unique_ptr<app::testing::ScriptedSetupRig> rig_;
  std::unique_ptr<ui::store::Container> store_;
  Gtk::Box* page_ = nullptr;
  LandingProxyView* view_ = nullptr;
  std::unique_ptr<widgets::ModalHost> host_;
  std::unique_ptr<Gtk::Window> window_;
  std::shared_ptr<app::testing::AnsweringPresenter> presenter_ =
      std::make_shared<app::testing::AnsweringPresenter>(false);
};

TEST_F(LandingProxyViewTest, AnEntryAddedEnabledDisabledAndDeletedReachesTheCoresConfiguration) {
  const auto& l = AppLocalizations::of();
  EXPECT_TRUE(view_->store().items.empty());
  ASSERT_TRUE(Named(l.add()));
  Click(*Named(l.add()));
  LandingProxyForm* form = OpenForm();
  ASSERT_TRUE(form);
  EXPECT_FALSE(form->editing());
  EXPECT_EQ(form->field(LandingProxyForm::kPort).text(), "1080");
  // Saved with no address and a port out of range: the errors show, the form stays.
  Fill(form->field(LandingProxyForm::kPort), "65536");
  Click(*Named(l.save()));
  EXPECT_EQ(form->field(LandingProxyForm::kServer).error(), l.landingProxyServerRequired());
  EXPECT_EQ(form->field(LandingProxyForm::kPort).error(), l.landingProxyPortInvalid());
  EXPECT_EQ(host_->layerCount(), 2u);
  Fill(form->field(LandingProxyForm::kName), "home");
  Fill(form->field(LandingProxyForm::kServer), " 10.0.0.9 ");
  Fill(form->field(LandingProxyForm::kPort), "8080 ");
  Fill(form->field(LandingProxyForm::kUsername), "alice");
  Fill(form->field(LandingProxyForm::kPassword), "s3cret");
  Click(*Named(l.save()));
  // Kept encrypted first: generous for a loaded machine.
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && view_->store().items.size() == 1; }, 30000));
  const LandingProxyEntry entry = view_->store().items[0];
  EXPECT_EQ(entry, (LandingProxyEntry{entry.id, "home", "10.0.0.9", 8080, "alice", "s3cret", "socks5"}));
  // Kept encrypted; no entry active, nothing applied.
  ASSERT_TRUE(WaitUntil([&] { return !Stored().empty(); }));
  EXPECT_TRUE(Stored().starts_with("enc1:")) << Stored();
  auto stored = LandingProxyStore::fromJson(
      ui::testing::RunSync(secure_->getString(SetupAction::kLandingProxyKey)).value().value_or(""));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->activeId.has_value());
  EXPECT_EQ(Applies(), 0);

  // Enable: the card's mark, the stored active id, the profile applied with the chain. The card
  // comes with the store's next render, which a loaded machine may not have drawn yet.
  ASSERT_TRUE(WaitUntil([&] { return Named(l.landingProxyEnable()) != nullptr; }, 30000));
  Click(*Named(l.landingProxyEnable()));
  ASSERT_TRUE(WaitUntil([&] { return Applies() == 1; }, 20000));
  EXPECT_TRUE(view_->store().isActive(entry));
  EXPECT_TRUE(Named(l.landingProxyDisable()));
  Pump(300);
  (void)pages::testing::Draw(*host_, "landing-proxy-active");
  std::string config = CoreConfiguration();
  ASSERT_FALSE(config.empty());
  for (const char* part : {"A → home", "10.0.0.9", "8080", "dialer-proxy", "alice", "s3cret"})
    EXPECT_NE(config.find(part), std::string::npos) << part << " in\n" << config;

  // Disable: applied again without the chain.
  Click(*Named(l.landingProxyDisable()));
  ASSERT_TRUE(WaitUntil([&] { return Applies() == 2; }, 20000));
  EXPECT_FALSE(view_->store().activeId.has_value());
  config = CoreConfiguration();
  EXPECT_EQ(config.find("A → home"), std::string::npos) << config;
  EXPECT_NE(config.find("a.example"), std::string::npos) << config;

  // Delete asks first: "no" keeps the entry, "yes" removes it; an inactive entry goes
  // without an apply.
  auto remove = [&] {
    Gtk::MenuButton* menu = First<Gtk::MenuButton>(*view_->cardOf(entry.id));
    ASSERT_TRUE(menu);
    Click(*menu);
    Gtk::Popover* popover = menu->get_popover();
    ASSERT_TRUE(WaitUntil([&] { return popover->get_mapped() && ButtonNamed(*popover, l.delete_()) != nullptr; }));
    // The menu is a pop-up surface of its own: its item is chosen with the keyboard.
    Gtk::Button* item = ButtonNamed(*popover, l.delete_());
    item->grab_focus();
    app::testing::PressKey(XK_space);
  };
  remove();
  ASSERT_TRUE(WaitUntil([&] { return presenter_->dialogs.size() == 1; }));
  const Dialog& asked = presenter_->dialogs[0].first;
  EXPECT_EQ(asked.title, l.delete_());
  EXPECT_EQ(asked.message, l.landingProxyDeleteConfirm("home"));
  ASSERT_EQ(asked.actions.size(), 2u);
  EXPECT_EQ(asked.actions[1], (Dialog::Action{l.delete_(), true}));
  Pump(200);
  EXPECT_EQ(view_->store().items.size(), 1u);
  presenter_->answer = true;
  remove();
  ASSERT_TRUE(WaitUntil([&] { return view_->store().items.empty(); }));
  Pump(200);
  EXPECT_EQ(Applies(), 2);
  stored = LandingProxyStore::fromJson(
      ui::testing::RunSync(secure_->getString(SetupAction::kLandingProxyKey)).value().value_or(""));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->items.empty());
}

// Two entries stored, neither active.
class LandingProxyViewWithEntriesTest : public LandingProxyViewTest {
 protected:
  void Seed() override {
    LandingProxyStore seeded;
    seeded.items = {{"1", "home", "10.0.0.9", 8080, "", "", "socks5"}, {"2", "office", "10.0.0.10", 1080, "", "", "http"}};
    ASSERT_EQ(ui::testing::Wait(SaveLandingProxies(*secure_, seeded)).value_or(false), true);
  }
  // The button held down as a hand holds it while `meanwhile` renders the list again under it,
  // then let go.
  void HeldThrough(Gtk::Widget& widget, const std::function<void()>& meanwhile) {
    app::testing::XPointer pointer(window_->gobj());
    ASSERT_TRUE(app::testing::HoldAt(pointer, window_->gobj(), widget.gobj())) << "the window took the press";
    meanwhile();
    ASSERT_TRUE(pointer.letGo()) << "the window took the release";
  }
};

// A card's buttons held down while the list renders again (the other entry enabled from the
// keyboard meanwhile, or a frame) do what they show when let go: the cards that did not change,
// and their buttons under the hand, are not built anew. The form's Save held through a frame
// saves.
TEST_F(LandingProxyViewWithEntriesTest, PressesHeldThroughARenderLandWhenLetGo) {
  const auto& l = AppLocalizations::of();
  ASSERT_EQ(view_->store().items.size(), 2u);
  auto toggleOf = [&](const std::string& id) { return ButtonNamed(*view_->cardOf(id), l.landingProxyEnable()); };
  ASSERT_TRUE(toggleOf("1") && toggleOf("2"));
  // The office's menu held while the home entry is enabled: the menu opens at the release.
  Gtk::MenuButton* menu = First<Gtk::MenuButton>(*view_->cardOf("2"));
  ASSERT_TRUE(menu);
  HeldThrough(*menu, [&] {
    toggleOf("1")->activate();
    ASSERT_TRUE(WaitUntil([&] { return Applies() == 1; }, 20000)) << "home enabled while the menu is held";
    EXPECT_TRUE(view_->store().isActive(view_->store().items[0]));
    ASSERT_EQ(First<Gtk::MenuButton>(*view_->cardOf("2")), menu) << "the held card stays";
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(WaitUntil([&] { return menu->get_popover()->get_mapped(); }, 10000)) << "the menu opened";
  menu->popdown();
  Pump(200);

  // The office's "Enable" held while home is disabled again: office is the active one after.
  Gtk::Button* officeToggle = toggleOf("2");
  ASSERT_TRUE(officeToggle);
  HeldThrough(*officeToggle, [&] {
    ButtonNamed(*view_->cardOf("1"), l.landingProxyDisable())->activate();
    ASSERT_TRUE(WaitUntil([&] { return Applies() == 2; }, 20000)) << "home disabled while office's is held";
    ASSERT_EQ(toggleOf("2"), officeToggle) << "the held button stays";
  });
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitUntil([&] { return Applies() == 3; }, 20000)) << "office enabled at the release";
  EXPECT_TRUE(view_->store().isActive(view_->store().items[1]));

  // The form's Save held through a frame.
  ASSERT_TRUE(Named(l.add()));
  Click(*Named(l.add()));
  LandingProxyForm* form = OpenForm();
  ASSERT_TRUE(form);
  Fill(form->field(LandingProxyForm::kServer), "10.0.0.11");
  HeldThrough(*Named(l.save()), [&] { ASSERT_TRUE(app::testing::PassesALayout(GTK_WIDGET(window_->gobj()))); });
  EXPECT_TRUE(WaitUntil([&] { return host_->layerCount() == 1 && view_->store().items.size() == 3; }, 30000))
      << "saved at the release";
}

}  // namespace
}  // namespace zelk::app::landing
