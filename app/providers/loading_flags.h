// The busy flag of each LoadingTag in the store. The process has one set of loading
// indicators (the ones loadingRun drives, each shown at least one second); a flag follows the
// indicator of its tag, and its start and stop drive that same indicator.
#pragma once

#include <string>

#include "app/enum/enum.h"
#include "app/store/store.h"

namespace zelk::app {

class LoadingFlag : public ui::store::Notifier<bool> {
 public:
  explicit LoadingFlag(LoadingTag tag) : tag_(Name(tag)) {}
  bool Build(ui::store::Ref& ref) override;
  void start();
  // The flag falls once a second has passed since the start (at once when it has).
  void stop();

 private:
  friend struct LoadingFlagRegistry;
  std::string tag_;
};

extern const ui::store::NotifierFamily<LoadingFlag, LoadingTag> loadingProvider;

}  // namespace zelk::app
