// Drives the desktop keychain from the command line, for the integration test:
//   keychain_probe lookup SERVICE ACCOUNT   -> "absent", "secret:<text>" or "error:<text>"
//   keychain_probe store SERVICE ACCOUNT SECRET -> "stored" or "error:<text>"
#include <cstdio>
#include <string>

#include "platform/keychain/secret_service_keychain.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: keychain_probe lookup|store SERVICE ACCOUNT [SECRET]\n");
    return 2;
  }
  platform::SecretServiceKeychain keychain;
  std::string op = argv[1];
  if (op == "lookup") {
    auto r = keychain.lookup(argv[2], argv[3]);
    if (!r) {
      std::printf("error:%s\n", r.error().message.c_str());
    } else if (!*r) {
      std::printf("absent\n");
    } else {
      std::printf("secret:%s\n", (*r)->c_str());
    }
    return 0;
  }
  if (op == "store" && argc == 5) {
    auto r = keychain.store(argv[2], argv[3], argv[4]);
    if (!r) {
      std::printf("error:%s\n", r.error().message.c_str());
    } else {
      std::printf("stored\n");
    }
    return 0;
  }
  return 2;
}
