// Linked into every area's test program: with ZELK_TEST_AES_GCM=openssl in its environment the
// program makes no AES-GCM key of the CPU's VAES code (kernel/common/aesgcm), so that on a CPU
// that has it the callers' OpenSSL branch, which most users' CPUs take, runs too. CTest runs the
// cases that reach AES-GCM both ways (zelk_test_openssl_aes_gcm in cmake/ZelkPackage.cmake).
// Only the tests read the variable: the product has no such switch.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kernel/common/aesgcm/for_tests.h"

namespace zelk::aesgcm {
// Weak: a program that does not link the package has no keys to leave unmade.
void MakeNoKeysForTests() __attribute__((weak));
}  // namespace zelk::aesgcm

namespace {

// Before any case runs, and in every process the program starts of itself (death tests, the
// namespace scenarios), which inherit the environment.
const bool kChosen = [] {
  const char* choice = std::getenv("ZELK_TEST_AES_GCM");
  if (choice == nullptr) return true;
  if (std::string_view(choice) != "openssl") {
    std::fprintf(stderr, "ZELK_TEST_AES_GCM=%s: the one choice is \"openssl\"\n", choice);
    std::abort();
  }
  // Asked for a run that this program cannot give: fail rather than pass as a plain run.
  if (zelk::aesgcm::MakeNoKeysForTests == nullptr) {
    std::fputs("ZELK_TEST_AES_GCM=openssl, but this program does not link kernel/common/aesgcm\n", stderr);
    std::abort();
  }
  zelk::aesgcm::MakeNoKeysForTests();
  return true;
}();

}  // namespace
