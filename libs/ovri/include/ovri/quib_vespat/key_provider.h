#pragma once
// Supplies the key that opens encrypted model containers.

namespace ovri::quib_vespat {

class KeyProvider {
 public:
  KeyProvider() = default;
};

}  // namespace ovri::quib_vespat
