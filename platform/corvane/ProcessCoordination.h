// The process-coordination client: the media link's shared binary data.
//
// A block lives in a POSIX shared-memory object of this user, mode 0600,
// named only from a parsed GUID ("/vxbd-<user id>-<32 hex digits>"). The
// object starts with a 64-byte header {magic, state, error code, payload
// size} and the payload follows it. The producer makes the object
// (GetWritableBinaryData), fills it and marks it complete under a request
// GUID (PutCompletedBinaryData) before it answers the request; the consumer
// opens it by name once it has the answer, checks it, maps it and unlinks
// the name. The producer unlinks at shutdown every name it made that no
// consumer took.
//
// Any thread: the table of published blocks and the names made are guarded
// by one internal mutex; a block's mapping belongs to whoever holds it.
#pragma once
#include <cstdint>
#include <string>

#include "corvane/BinaryReference.h"
#include "tovcore/Guid.h"

namespace processcoordination {

// Initialises the client; true when it is usable.
bool InitializeClient();
// Unlinks every object this process made and no consumer took.
void UninitializeClient();
bool IsClientInitialized();

// The largest payload of one block; larger requests are refused before
// anything is made or mapped.
constexpr uint64_t kMaxBinaryDataBytes = uint64_t(1) << 30;
// The header in front of every payload.
constexpr uint64_t kBinaryDataHeaderBytes = 64;

// A new block of `size` payload bytes (zero-filled), mapped for writing,
// named from a fresh GUID or from `name` when given. False (and `out`
// empty) over the cap or when the object cannot be made. A block that is
// dropped without being published unlinks its name.
bool GetWritableBinaryData(uint64_t size, WritableBinaryReferencePtr& out,
                           const tovcore::utility::Guid* name = nullptr);
// Marks the block complete and records it as the result of `request`.
// `flag` is accepted for the framework's signature and selects nothing.
bool PutCompletedBinaryData(const tovcore::utility::Guid& request, const WritableBinaryReferencePtr& block, bool flag);
// Records a generation error for `request`: a header-only object named from
// the request, in the error state, carrying the code.
bool PutBinaryDataGenerationError(const tovcore::utility::Guid& request, int32_t code);

// The result recorded for a request, for the link that answers it: the
// object to open and its payload size.
struct PublishedBinaryData {
  tovcore::utility::Guid object;
  uint64_t size = 0;
};
// Takes the request's record out of the table; false when there is none.
bool TakePublishedBinaryData(const tovcore::utility::Guid& request, PublishedBinaryData& out);

// Opens a published block by the GUID text a peer sent. The text is parsed
// first (anything but a GUID is refused before a name is built); the object
// must belong to this user with mode 0600, be no larger than the cap, carry
// the header's magic and a payload size equal to `expectedSize` that fits
// the object, and be complete. The name is unlinked once opened. A
// generation error gives null with its code in *errorCode; any other
// refusal gives null with *errorCode 0. `why` (optional) says what failed.
BinaryReferencePtr OpenPublishedBinaryData(const std::string& objectText, uint64_t expectedSize, int32_t* errorCode,
                                           std::string* why);
// Unlinks an object of this user by GUID (nothing when absent): the
// consumer's clean-up after a producer died before answering.
void UnlinkBinaryData(const tovcore::utility::Guid& object);

// The object name of a GUID.
std::string SharedObjectName(const tovcore::utility::Guid& id);
// Objects this process made whose names are still its own (tests).
size_t GetOwnedObjectCount();

}  // namespace processcoordination
