// The core's home directory holds secrets (subscription URLs with their tokens in profiles,
// proxy passwords in provider downloads, the cache file): none of it is for other users.
#pragma once

#include <string>

namespace zelk::core {

// Files the core creates get no access for group and others.
void restrictNewFileModes();
// Takes group and other access from every directory and regular file under root that this
// process owns (files left by an earlier version that made them 0644 and 0755). Symbolic
// links are not followed; sockets and other kinds keep their modes.
void keepPrivate(const std::string& root);

}  // namespace zelk::core
