/*
 * Mirrors the process-wide loading indicators into store flags. A flag registers itself when built
 * and unregisters when disposed, while one shared listener passes each indicator change on to the
 * flags of that tag. Starting or stopping a flag drives the indicator and does not set the flag's
 * value directly, so the value changes through the listener.
 */
#include "app/providers/loading_flags.h"

#include <algorithm>
#include <vector>

#include "app/state/loading/loading.h"

namespace zelk::app {

const ui::store::NotifierFamily<LoadingFlag, LoadingTag> loadingProvider{"loadingProvider"};

// The built flags of every container; the indicators tell them of each change of a tag.
struct LoadingFlagRegistry {
  static std::vector<LoadingFlag*>& Flags() {
    // The list is never freed, so a flag that ends late in the shutdown of the process can still
    // remove itself.
    static auto* flags = new std::vector<LoadingFlag*>();
    return *flags;
  }
  static void Add(LoadingFlag* flag) {
    // The static initialiser installs the listener once, with the first flag, and it serves the
    // flags of all containers.
    static const bool installed = [] {
      Loading::instance().SetListener([](const std::string& tag, bool visible) {
        auto flags = Flags();  // a listener may end a flag
        for (LoadingFlag* f : flags)
          if (f->tag_ == tag && std::find(Flags().begin(), Flags().end(), f) != Flags().end()) f->setValue(visible);
      });
      return true;
    }();
    (void)installed;
    Flags().push_back(flag);
  }
  static void Remove(LoadingFlag* flag) { std::erase(Flags(), flag); }
};

bool LoadingFlag::Build(ui::store::Ref& ref) {
  LoadingFlagRegistry::Add(this);
  ref.onDispose([this] { LoadingFlagRegistry::Remove(this); });
  // A flag built while its indicator is already showing begins as true; the listener reports only
  // later changes.
  return Loading::instance().isVisible(tag_);
}

void LoadingFlag::start() { Loading::instance().start(tag_); }

void LoadingFlag::stop() { Loading::instance().stop(tag_); }

}  // namespace zelk::app
