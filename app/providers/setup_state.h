// The build inputs of a profile as the store derives them: its overwrite type and last update,
// the kernel DNS settings and their override switch, and by overwrite type the added rules
// (followed as they change), the custom rules and groups or the override script (read once
// from the database per computation). The database reads make the value asynchronous: a
// computation in progress keeps the last value it had.
#pragma once

#include <cstdint>
#include <optional>

#include "app/common/async/async.h"
#include "app/database/database.h"
#include "app/models/derived/setup_state.h"
#include "app/providers/async_value.h"
#include "app/store/store.h"

namespace zelk::app {

class SetupStateNotifier : public ui::store::Notifier<AsyncValue<SetupState>> {
 public:
  explicit SetupStateNotifier(std::optional<int64_t> profileId) : profile_id_(profileId) {}
  AsyncValue<SetupState> Build(ui::store::Ref& ref) override;

 private:
  // Completes the state with the rows of one computation, unless a newer one began.
  ui::Task<void> ReadRows(db::Database* db, SetupState state, std::optional<int64_t> scriptId, uint64_t generation);
  AsyncValue<SetupState> Ready(SetupState state);

  std::optional<int64_t> profile_id_;
  std::optional<SetupState> last_;  // the last value a computation gave
  uint64_t generation_ = 0;
  ui::TaskScope scope_;  // last: reads in flight end with the holder
};

extern const ui::store::NotifierFamily<SetupStateNotifier, std::optional<int64_t>> setupStateProvider;

// The last value of the current profile's setup state; none before the first one is ready.
extern const ui::store::DerivedProvider<std::optional<SetupState>> currentSetupStateProvider;

// The profile's setup state once ready: the value in hand unless a computation is running,
// else the one that computation gives. A failed computation fails.
ui::Task<ui::Result<SetupState>> readySetupState(ui::store::Container& container, std::optional<int64_t> profileId);

}  // namespace zelk::app
