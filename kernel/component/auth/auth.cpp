/*
 * Checks name and password pairs against a map filled once in the constructor. Beside the map a
 * list keeps the names as given, since the map would sort them and merge repeats. Callers get
 * either implementation through a shared pointer to const.
 */
#include "kernel/component/auth/auth.h"

namespace zelk::auth {
namespace {

class inMemoryAuthenticator final : public Authenticator {
 public:
  explicit inMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.User] = u.Pass;
      usernames_.push_back(u.User);
    }
  }
  std::vector<std::string> Users() const override { return usernames_; }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(user);
    return it != storage_.end() && it->second == pass;
  }

 private:
  // The transparent comparator lets Verify look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> storage_;
  std::vector<std::string> usernames_;
};

class alwaysValid final : public Authenticator {
 public:
  std::vector<std::string> Users() const override { return {}; }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<inMemoryAuthenticator>(users);
}

// One instance serves all callers, made on the first call.
const AuthenticatorPtr& AlwaysValid() {
  static const AuthenticatorPtr v = std::make_shared<alwaysValid>();
  return v;
}

}  // namespace zelk::auth
