// The invitation page as a user goes through it, in a window on the virtual display over the
// tests' own panel of both kinds: opened from the support card's row (which shows the
// commission balance), the statistics and codes shown, the link copied to the clipboard, the
// QR code shown and read back from the picture by zbarimg and saved as a PNG, a code created
// and a second one refused within 3 s, the commission records loaded by their tab, a
// withdrawal asked for (an empty account refused first) and commission transferred into the
// balance (an amount above it refused first). Pictures are kept under shots/.
#include <gtest/gtest.h>

#include <gdkmm/clipboard.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/entry.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/pages/account/invite_page.h"
#include "app/pages/account/invite_qr.h"
#include "app/pages/account/support_card.h"
#include "app/pages/account/ticket_unread_state.h"
#include "app/paths/file_chooser_testing.h"
#include "app/providers/remote_state.h"
#include "app/widgets/modal/modal_host.h"

#include "app/pages/account/account_testing.h"

// Last: it brings Xlib's macros.
#include "app/pages/page_window_testing.h"

namespace zelk::app::account {
namespace {

using account::testing::ButtonNamed;
using account::testing::Find;
using app::testing::Pump;
using app::testing::TestPanel;
using pages::testing::Draw;
using pages::testing::ShownTexts;
using pages::testing::Shows;
using pages::testing::WaitUntil;
using ui::testing::RunSync;

// What zbarimg reads in the picture; none when it is not installed.
std::optional<std::string> ReadQr(const std::string& png) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) return std::nullopt;
  std::string out;
  FILE* p = ::popen(("zbarimg --raw -q '" + png + "' 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The same for a picture as drawn, kept as a grey map beside the test's files.
std::optional<std::string> ReadQr(const pages::testing::Picture& pic, const std::string& name) {
  const std::string path = ::testing::TempDir() + "/" + name + ".pgm";
  {
    std::ofstream out(path, std::ios::binary);
    out << "P5 " << pic.width << " " << pic.height << " 255\n";
    for (int y = 0; y < pic.height; ++y) {
      for (int x = 0; x < pic.width; ++x) {
        const auto [r, g, b] = pic.rgb(x, y);
        out.put(static_cast<char>((r + g + b) / 3));
      }
    }
  }
  auto read = ReadQr(path);
  std::filesystem::remove(path);
  return read;
}

class InviteWindowTest : public pages::testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    window_->set_default_size(680, 900);
    TicketUnreadState::instance().reset();
    {
      std::lock_guard lock(panel_->mu);
      panel_->commissionBalance = 1234;
      panel_->balance = 500;
    }
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
    auto signedIn =
        RunSync(account_->signIn({.email = "user@example.com", .password = "secret-1"}), std::chrono::seconds(60))
            .value();
    ASSERT_TRUE(signedIn) << signedIn.error().Message();
    auto user = RunSync(account_->refreshUserInfo(), std::chrono::seconds(60));
    ASSERT_TRUE(user && *user) << "the user record is read";
    container_ = std::make_unique<ui::store::Container>();
    chooser_ = std::make_shared<app::testing::FakeFileChooser>();
    SupportLinks links;
    links.openInvite = [this] {
      openInviteCodePage(
          *card_, *account_,
          {.showMessage = [this](const std::string& m) { messages_.push_back(m); },
           .picker = std::make_shared<Picker>(chooser_, ::testing::TempDir()),
           .linkInput =
               [this] { return InviteLinkInput{.configured = true, .ppanel = Ppanel(), .inviteLink = invite_link_}; }});
    };
    links.commissionBalance = [this]() -> std::optional<int64_t> {
      if (const auto& u = account_->data().userInfo()) return u->commissionBalance;
      return std::nullopt;
    };
    card_ = Gtk::make_managed<SupportCard>(*container_, std::move(links));
    host_ = std::make_unique<widgets::ModalHost>(*card_);
    Show(*host_);
  }
  void TearDown() override {
    window_->unset_child();
    host_.reset();
    container_.reset();
    PageWindowTest::TearDown();
  }
  const char* Kind() const { return Ppanel() ? "ppanel" : "v2board"; }
  // The code the panel gives this kind first.
  std::string FirstCode() const { return Ppanel() ? "ZKREF42" : "ZK7Q2M"; }
  InviteCodePage* OpenPage() {
    PressOn(*card_->row("Invite management"));
    InviteCodePage* page = nullptr;
    EXPECT_TRUE(WaitUntil(
        [&] {
          page = Find<InviteCodePage>(*host_);
          return page && !page->loading() && page->copyButtonOf(FirstCode());
        },
        30000));
    Pump(400);
    return page;
  }
  // Presses the button once it has its place on screen.
  void PressWhenShown(const std::function<Gtk::Widget*()>& find) {
    ASSERT_TRUE(WaitUntil(
        [&] {
          Gtk::Widget* w = find();
          return w && w->get_mapped() && w->get_width() > 0 && w->get_sensitive();
        },
        30000));
    Pump(200);
    PressOn(*find());
  }
  void WaitForMessage(const std::string& text) {
    ASSERT_TRUE(WaitUntil([&] { return std::ranges::find(messages_, text) != messages_.end(); }, 30000))
        << text << " in " << ::testing::PrintToString(messages_);
  }
  std::string Clipboard() {
    auto text = std::make_shared<std::optional<std::string>>();
    card_->get_clipboard()->read_text_async([clip = card_->get_clipboard(), text](Glib::RefPtr<Gio::AsyncResult>& r) {
      *text = std::string(clip->read_text_finish(r));
    });
    EXPECT_TRUE(WaitUntil([&] { return text->has_value(); }, 10000));
    return text->value_or("");
  }

  std::unique_ptr<ui::store::Container> container_;
  std::shared_ptr<app::testing::FakeFileChooser> chooser_;
  SupportCard* card_ = nullptr;
  std::unique_ptr<widgets::ModalHost> host_;
  std::vector<std::string> messages_;
  std::string invite_link_ = "https://invite.example/r?src=app";
};

TEST_P(InviteWindowTest, CodesAreCopiedShownAsAReadableQrCodeSavedAndCreated) {
  EXPECT_TRUE(Shows(ShownTexts(*card_), "Commission balance¥12.34")) << "the row shows the commission balance";
  InviteCodePage* page = OpenPage();
  ASSERT_TRUE(page);
  auto texts = ShownTexts(*page);
  EXPECT_TRUE(Shows(texts, "¥5.00")) << "the balance";
  EXPECT_TRUE(Shows(texts, "¥12.34")) << "the commission balance, pending on a ppanel";
  EXPECT_TRUE(Shows(texts, "¥123.45")) << "the total commission";
  EXPECT_TRUE(Shows(texts, "20%"));
  EXPECT_TRUE(Shows(texts, "3")) << "users invited";
  (void)Draw(*host_, std::string("invite-page-") + Kind());
  // Copied: the configured link with the code as a further parameter.
  const std::string link =
      "https://invite.example/r?src=app&" + std::string(Ppanel() ? "invite" : "code") + "=" + FirstCode();
  EXPECT_EQ(page->inviteLinkOf(FirstCode()), link);
  PressOn(*page->copyButtonOf(FirstCode()));
  WaitForMessage("Invitation code copied to clipboard");
  EXPECT_EQ(Clipboard(), link);
  // The QR code: read back from the picture of the dialog, then saved.
  PressOn(*page->qrButtonOf(FirstCode()));
  ASSERT_TRUE(WaitUntil([&] { return Find<InviteQrCard>(*host_) != nullptr; }, 30000));
  // The picture is read once the dialog has fully come in: mid-way it is scaled and faded, which
  // a fixed wait does not cover on a busy machine.
  ASSERT_TRUE(WaitUntil([&] { return host_->top() && host_->top()->value() >= 1; }, 30000));
  Pump(100);
  (void)Draw(*host_, std::string("invite-qr-") + Kind());
  // The card as it is drawn on screen, read by the scanner.
  auto read = ReadQr(Draw(*Find<InviteQrCard>(*host_), std::string("invite-qr-card-") + Kind()),
                     std::string("qr-card-") + Kind());
  if (!read) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  EXPECT_EQ(*read, link) << "the QR code on screen holds the link";
  const std::string saved = ::testing::TempDir() + "/qr-" + Kind() + ".png";
  chooser_->answer = saved;
  PressOn(*ButtonNamed(*host_, "Save"));
  WaitForMessage("Save成功");
  EXPECT_EQ(chooser_->suggested, "invite_code_" + FirstCode() + ".png");
  ASSERT_TRUE(std::filesystem::exists(saved));
  EXPECT_EQ(ReadQr(saved).value_or(""), link) << "the saved image holds the link";
  {
    std::ifstream png(saved, std::ios::binary);
    std::string head(24, '\0');
    png.read(head.data(), 24);
    const auto be = [&](int at) {
      return (uint8_t(head[at]) << 24) | (uint8_t(head[at + 1]) << 16) | (uint8_t(head[at + 2]) << 8) |
             uint8_t(head[at + 3]);
    };
    EXPECT_EQ(be(16), 696u) << "three times the card's width";
    EXPECT_EQ(be(20), 696u);
  }
  ASSERT_TRUE(WaitUntil([&] { return host_->layerCount() == 1; }, 30000)) << "the dialog closes after saving";
  std::filesystem::remove(saved);
  // Created; a second press within 3 s is refused.
  PressWhenShown([&] { return page->createButton(); });
  WaitForMessage("Invitation code created successfully");
  if (!Ppanel()) EXPECT_TRUE(page->copyButtonOf("ZKNEW2")) << "the new code is listed";
  PressWhenShown([&] { return page->createButton(); });
  WaitForMessage("Do not create invitation codes frequently");
  {
    std::lock_guard lock(panel_->mu);
    EXPECT_EQ(panel_->invite.creates, Ppanel() ? 0 : 1) << "a ppanel makes no code";
  }
}

TEST_P(InviteWindowTest, CommissionIsListedWithdrawnAndTransferred) {
  InviteCodePage* page = OpenPage();
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->records()) << "records wait for their tab";
  PressOn(*page->commissionTab());
  ASSERT_TRUE(WaitUntil([&] { return page->records() && !page->commissionLoading(); }, 30000));
  ASSERT_EQ(page->records()->data.size(), 2u);
  Pump(400);
  auto texts = ShownTexts(*page);
  EXPECT_TRUE(Shows(texts, "Commission Records (2)"));
  EXPECT_TRUE(Shows(texts, "¥100.00")) << "the order amount";
  EXPECT_TRUE(Shows(texts, "¥20.00")) << "the commission";
  (void)Draw(*host_, std::string("invite-commission-") + Kind());
  // Withdrawal: an account of blanks is refused under the field, then sent.
  PressWhenShown([&] { return page->withdrawButton(); });
  ASSERT_TRUE(WaitUntil([&] { return ButtonNamed(*host_, "Confirm withdrawal") != nullptr; }, 30000));
  Pump(300);
  auto* account = Find<Gtk::Entry>(*host_);
  ASSERT_TRUE(account);
  PressOn(*account);
  Type("   ");
  PressOn(*ButtonNamed(*host_, "Confirm withdrawal"));
  ASSERT_TRUE(WaitUntil([&] { return Shows(ShownTexts(*host_), "Please input the collection account"); }));
  (void)Draw(*host_, std::string("invite-withdraw-") + Kind());
  PressOn(*account);
  Type("alice@pay.example");
  EXPECT_TRUE(WaitUntil([&] { return !Shows(ShownTexts(*host_), "Please input the collection account"); }))
      << "typing clears the complaint";
  PressOn(*ButtonNamed(*host_, "Confirm withdrawal"));
  WaitForMessage("The withdrawal application has been submitted, please wait for review");
  {
    std::lock_guard lock(panel_->mu);
    ASSERT_EQ(panel_->invite.withdrawals.size(), 1u);
    EXPECT_EQ(panel_->invite.withdrawals[0].account, "alice@pay.example") << "sent trimmed";
    EXPECT_EQ(panel_->invite.withdrawals[0].method, "Alipay");
    EXPECT_EQ(panel_->invite.withdrawals[0].amount, Ppanel() ? 1234 : 0) << "a ppanel asks for the whole commission";
  }
  // Transfer: more than the commission is refused, all of it accepted.
  ASSERT_TRUE(WaitUntil([&] { return !page->loading() && page->transferButton(); }, 30000));
  PressWhenShown([&] { return page->transferButton(); });
  ASSERT_TRUE(WaitUntil([&] { return ButtonNamed(*host_, "Confirm transfer") != nullptr; }, 30000));
  Pump(300);
  auto* amount = Find<Gtk::Entry>(*host_);
  ASSERT_TRUE(amount);
  PressOn(*amount);
  Type("12.35");
  PressOn(*ButtonNamed(*host_, "Confirm transfer"));
  WaitForMessage("Amount to transfer cannot be greater than the current commission balance");
  (void)Draw(*host_, std::string("invite-transfer-") + Kind());
  amount->set_text("");
  PressOn(*amount);
  Type("12.34");
  PressOn(*ButtonNamed(*host_, "Confirm transfer"));
  WaitForMessage("Transfer success");
  {
    std::lock_guard lock(panel_->mu);
    EXPECT_EQ(panel_->invite.transfers, std::vector<int64_t>{1234});
  }
  // The page loads again: the commission is in the balance and both buttons rest.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !page->loading() && page->transferButton() && !page->transferButton()->get_sensitive() &&
               Shows(ShownTexts(*page), "¥17.34");
      },
      30000));
  EXPECT_FALSE(page->withdrawButton()->get_sensitive()) << "no commission left";
  Pump(300);
  (void)Draw(*host_, std::string("invite-after-transfer-") + Kind());
}

INSTANTIATE_TEST_SUITE_P(BothPanels, InviteWindowTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app::account
