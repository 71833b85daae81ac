/*
 * Adds a picture to a list so that a kind already present is overwritten in place, keeping its
 * position, and a new kind goes last.
 */
#include "velmora/dozozuva/sample_buffer.h"

#include <algorithm>

namespace velmora::dozozuva {

void set_picture(std::vector<Picture>& pictures, Picture picture) {
  auto same_kind = std::find_if(pictures.begin(), pictures.end(),
                                [&](const Picture& p) { return p.kind == picture.kind; });
  if (same_kind != pictures.end()) {
    *same_kind = std::move(picture);
  } else {
    pictures.push_back(std::move(picture));
  }
}

}  // namespace velmora::dozozuva
