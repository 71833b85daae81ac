// Build step: embed_scrambled INPUT OUTPUT.cpp SYMBOL
// Writes a C++ source holding INPUT's bytes in their scrambled form (the
// model manifest's keystream, as hexadecimal text) as
// `const unsigned char SYMBOL[]` and `const std::size_t SYMBOL_size`, so the
// text never sits in the program in the clear.
#include <cstdio>
#include <fstream>
#include <string>

#include "common/read_file.h"
#include "ovri/models/embedded_manifest.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed_scrambled INPUT OUTPUT.cpp SYMBOL\n");
    return 2;
  }
  const auto text = common::read_file(argv[1]);
  if (!text) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string stored = ovri::models::scramble_manifest(*text);
  const std::string symbol = argv[3];
  std::string out = "// Generated from " + std::string(argv[1]) + "; do not edit.\n#include <cstddef>\n\n" +
                    "extern const unsigned char " + symbol + "[] = {";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    out += (i % 24 == 0) ? "\n  " : " ";
    out += std::to_string(static_cast<unsigned char>(stored[i])) + ",";
  }
  out += "\n  0};\nextern const std::size_t " + symbol + "_size = " + std::to_string(stored.size()) + ";\n";
  const std::string temp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out;
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  return std::rename(temp.c_str(), argv[2]) == 0 ? 0 : 1;
}
