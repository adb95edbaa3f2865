// The blocks an export session has published for the encoder, by request
// GUID: when the session is deleted, every block its consumer has not
// taken is unlinked, so a consumer that never reads a block does not keep
// it in shared memory past the session.
//
// Process-wide. Any thread: one mutex guards the table, held only to
// change or swap it; blocks are unlinked after it is let go.
#pragma once
#include "tovcore/Guid.h"

namespace Vistarix {

class PublishedBlocks {
 public:
  // A block (or generation error) was published under `request` for `session`.
  static void Record(const tovcore::utility::Guid& session, const tovcore::utility::Guid& request);
  // Unlinks what the session published and nobody took; forgets the session.
  static void ReleaseSession(const tovcore::utility::Guid& session);
  // Requests recorded for the session (tests).
  static size_t CountForSession(const tovcore::utility::Guid& session);
};

}  // namespace Vistarix
