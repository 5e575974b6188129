// Where a TLS server takes its ECH keys from: an `ech-key` option holds the "ECH KEYS" PEM
// text itself or a path (resolved against the kernel's home directory, which it must not
// leave) of a file that is reloaded when it changes.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/component/ech/keys.h"

namespace zelk::ech {

using ECHKeysPtr = std::shared_ptr<const ECHKeys>;
// The current keys; cheap and callable from any thread, also while a reload runs. A returned
// list never changes (a reload installs a new one). A source made from a file owns the file's
// watcher, which stops when the last copy of the source is dropped.
using ECHKeysSource = std::function<ECHKeysPtr()>;

// The source of a non-empty key text: the keys of the text itself when it parses, else of
// the file it names. Fails with "parse ECH keys failed, maybe format error:<text error>, or
// path error: <path error>". A file that changes is read again 100 ms after its last change;
// a broken file keeps the last good keys.
Result<ECHKeysSource> NewECHKeysSource(std::string_view text);

}  // namespace zelk::ech
