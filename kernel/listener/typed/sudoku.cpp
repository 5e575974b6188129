/*
 * Serves a Sudoku entry by opening one server for each address in the entry's raw address list,
 * all forwarding to the tunnel handed to Open. Construction refuses an empty key first; Open then
 * builds a server record per address and keeps the listeners that came up. Address and Close work
 * from that same list, so what they report and close is what Open managed to open.
 */
#include "kernel/listener/typed/sudoku.h"

#include "kernel/common/utils/text.h"
#include "kernel/listener/sudoku/sudoku.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

listener::sudoku::SudokuServer ServerRecord(const SudokuOption& o, std::string listen) {
  listener::sudoku::SudokuServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Key = o.Key;
  s.AEADMethod = o.AEADMethod;
  s.PaddingMin = o.PaddingMin;
  s.PaddingMax = o.PaddingMax;
  s.TableType = o.TableType;
  s.HandshakeTimeoutSecond = o.HandshakeTimeoutSecond;
  s.EnablePureDownlink = o.EnablePureDownlink;
  s.CustomTable = o.CustomTable;
  s.CustomTables = o.CustomTables;
  s.DisableHTTPMask = o.DisableHTTPMask;
  s.HTTPMaskMode = o.HTTPMaskMode;
  s.PathRoot = std::string(utils::TrimSpace(o.PathRoot));
  s.Fallback = std::string(utils::TrimSpace(o.Fallback));
  // The nested mapping is laid over the flat fields. Its disable flag counts even when left out:
  // disable-http-mask true with an httpmask that holds only a mode gives DisableHTTPMask false. An
  // empty mode or a blank path-root keeps the flat value.
  if (o.HTTPMask) {
    s.DisableHTTPMask = o.HTTPMask->Disable;
    if (!o.HTTPMask->Mode.empty()) s.HTTPMaskMode = o.HTTPMask->Mode;
    if (auto root = utils::TrimSpace(o.HTTPMask->PathRoot); !root.empty()) s.PathRoot = std::string(root);
  }
  s.MuxOption = o.MuxOption;
  return s;
}

class Sudoku final : public Inbound<SudokuOption> {
 public:
  using Inbound::Inbound;
  // Closes here because listeners_ is already gone when the base destructor runs.
  ~Sudoku() override { (void)Close(); }

  std::string Address() const override { return JoinAddresses(listeners_); }
  Result<void> Close() override {
    std::vector<Error> errors;
    for (const auto& l : listeners_) {
      if (auto r = l->Close(); !r) errors.push_back(r.error());
    }
    // Emptied even when a close failed, so a second Close, such as the destructor's, finds nothing
    // left to close.
    listeners_.clear();
    return JoinErrors(std::move(errors));
  }

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const SudokuOption& o = option();
    if (o.Key.empty()) return Fail(Error("sudoku inbound requires key"));
    auto lc = base_.ListenConfig(ex);
    std::vector<Error> errors;
    for (const std::string& address : listener::common::SplitAddressList(base_.RawAddress())) {
      auto l = listener::sudoku::Listener::New(*lc, ServerRecord(o, address), tunnel, base_.Additions());
      if (!l) {
        errors.push_back(l.error());
        // One failed address does not stop the rest: with a free and a taken port, the free one
        // stays open and only the taken one is reported.
        continue;
      }
      listeners_.push_back(std::move(*l));
    }
    return JoinErrors(std::move(errors));
  }
  std::string ListeningLine() const override {
    return fmt::format("Sudoku[{}] inbound listening at: {}", Name(), Address());
  }

 private:
  std::vector<std::shared_ptr<listener::sudoku::Listener>> listeners_;
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewSudoku(SudokuOption option) {
  if (option.Key.empty()) return Fail(Error("sudoku inbound requires key"));
  return NewInbound<Sudoku>(std::move(option));
}

}  // namespace zelk::listener::typed
