/*
 * Wipes the payload before the segment's outcome is returned, so a failed segment leaves no bytes
 * behind in it.
 */
#include "tools/script/segment_run.h"

namespace velmora::app::tools::script {

common::Result<ovri::shm::LockedShm> move_into_segment(ovri::quib_vespat::SecureBuffer& payload) {
  auto segment = ovri::shm::create_locked_shm(payload.bytes());
  ovri::quib_vespat::zeroize_bytes(payload);
  return segment;
}

}  // namespace velmora::app::tools::script
