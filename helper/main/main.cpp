// NimbraHelperService: the privileged helper that starts the core as root for its owner.
#include "helper/main/core_digest.h"
#include "helper/service/linux/command_line.h"

int main(int argc, char** argv) { return zelk::helper_linux::Main(argc, argv, zelk::helper_main::kBuiltinCoreSha256); }
