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
// A producer that hands out many blocks of one size (the frames of a
// video renderer) keeps them in a BinaryDataPool, and its consumer in a
// BinaryDataReceiver: the consumer keeps the objects it opened (their names
// already unlinked), gives each back once its last mapping has gone, and
// the producer writes the next result into an object given back instead of
// making, sizing and faulting in a new one. A consumer that finds its
// results by request (OpenCompleted) keeps the mappings as well, and says
// itself when it is done with a result (ReturnPublishedBinaryData at the
// producer).
//
// Any thread: the table of published blocks and the names made are guarded
// by one internal mutex; a block's mapping belongs to whoever holds it.
// Pools and receivers have a mutex of their own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
// A block not named from the request gets a forward: a header-only object
// named from the request that names the block's object, so that a consumer
// in another process finds it by the request alone. False when the block
// is not one of this process's or its forward cannot be made (the record
// is kept for this process either way). `flag` is accepted for the
// framework's signature and selects nothing.
bool PutCompletedBinaryData(const tovcore::utility::Guid& request, const WritableBinaryReferencePtr& block, bool flag);
// Records a generation error for `request`: a header-only object named from
// the request, in the error state, carrying the code.
bool PutBinaryDataGenerationError(const tovcore::utility::Guid& request, int32_t code);

// The result recorded for a request, for the link that answers it: the
// object to open and its payload size.
struct PublishedBinaryData {
  tovcore::utility::Guid object;
  uint64_t size = 0;
  // The block belongs to a pool: its consumer may keep the object and give
  // it back (BinaryDataReceiver).
  bool reusable = false;
};
// Takes the request's record out of the table (and unlinks the request's
// forward, which has served); false when there is none.
bool TakePublishedBinaryData(const tovcore::utility::Guid& request, PublishedBinaryData& out);
// The consumer is done with the result of `request`: its record is taken,
// the names of the forward and the object go (when a consumer has not
// unlinked them already), and an object of a pool that still lives is
// given back to it for a later result. False when there is no record.
bool ReturnPublishedBinaryData(const tovcore::utility::Guid& request);

// Opens a published block by the GUID text a peer sent. The text is parsed
// first (anything but a GUID is refused before a name is built); the object
// must belong to this user with mode 0600, be no larger than the cap, carry
// the header's magic and a payload size equal to `expectedSize` that fits
// the object, and be complete. The name is unlinked once opened. A
// generation error gives null with its code in *errorCode; any other
// refusal gives null with *errorCode 0. `why` (optional) says what failed.
BinaryReferencePtr OpenPublishedBinaryData(const std::string& objectText, uint64_t expectedSize, int32_t* errorCode,
                                           std::string* why);
// Opens the completed block of `request` from any process, by the request
// alone: the object named from the request, or the one its forward names
// (at most one forward is followed). Each object opened gets the checks of
// OpenPublishedBinaryData, except that the payload size is the header's
// (it must fit the object). Each name opened is unlinked. A generation
// error gives null with its code in *errorCode; any other refusal gives
// null with *errorCode 0. `why` (optional) says what failed.
BinaryReferencePtr OpenCompletedBinaryData(const tovcore::utility::Guid& request, int32_t* errorCode, std::string* why);

// The producer's blocks of one renderer that its consumer gives back.
class BinaryDataPool {
 public:
  // The most objects one pool keeps, and the most bytes all pools of the
  // process keep together; past either, blocks are made as without a pool.
  static constexpr size_t kMaxObjects = 8;
  static constexpr size_t kMaxObjectsOfAnyPool = 16;
  static constexpr uint64_t kMaxPooledBytes = uint64_t(1) << 29;

  // A pool of at most `maxObjects` objects (at most kMaxObjectsOfAnyPool).
  explicit BinaryDataPool(size_t maxObjects = kMaxObjects);
  // Forgets the pool's objects: their memory goes with the consumer's last
  // reference; a name no consumer took stays for it (and for the clean-up
  // at shutdown).
  ~BinaryDataPool();
  BinaryDataPool(const BinaryDataPool&) = delete;
  BinaryDataPool& operator=(const BinaryDataPool&) = delete;

  // A block of `size` payload bytes (not zero-filled): an object given back
  // when more than `spare` of that size are (or the pool has no room left),
  // else a new one named from `name`, kept by the pool while there is room.
  // False over the cap or when no object can be made.
  bool GetWritableBinaryData(uint64_t size, const tovcore::utility::Guid& name, WritableBinaryReferencePtr& out,
                             size_t spare = 0);
  // Only an object given back; false when there is none of that size (a
  // producer writing ahead of the requests makes no new names).
  bool GetReturnedBinaryData(uint64_t size, WritableBinaryReferencePtr& out);
  // The consumer has no mapping of `object` any more and keeps it open for
  // the next result. Objects of other pools, or not lent out, are ignored.
  // An object is lent from its publication on, also while the block that
  // wrote it has not gone yet.
  void Return(const tovcore::utility::Guid& object);
  // Objects kept (tests).
  size_t ObjectCount() const;

  struct State;

 private:
  std::shared_ptr<State> mState;
};

// The consumer's side of one producer's pool.
class BinaryDataReceiver {
 public:
  // The most objects kept open (by Open, and by OpenCompleted, each).
  static constexpr size_t kMaxKept = BinaryDataPool::kMaxObjectsOfAnyPool;

  BinaryDataReceiver();
  // Closes the kept objects; blocks still held stay mapped.
  ~BinaryDataReceiver();
  BinaryDataReceiver(const BinaryDataReceiver&) = delete;
  BinaryDataReceiver& operator=(const BinaryDataReceiver&) = delete;

  // Opens a published block as OpenPublishedBinaryData does, with the same
  // checks each time. A `reusable` block's object is kept open (while fewer
  // than kMaxKept are) once its name is unlinked, opened from there when
  // the producer names it again, and given back once the block's last
  // reference goes. An object named again while a block of it is still
  // held is refused.
  BinaryReferencePtr Open(const std::string& objectText, uint64_t expectedSize, bool reusable, int32_t* errorCode,
                          std::string* why);
  // The objects given back since the last call, for the producer.
  std::vector<tovcore::utility::Guid> TakeReturned();

  // Opens the completed block of `request` as OpenCompletedBinaryData does
  // (the request's object, or the one its forward names), mapped read-only.
  // The object of a pool's block is kept (while fewer than kMaxKept are),
  // with its mapping, once its name is unlinked, and found there when the
  // producer names it again: nothing is mapped or faulted in again. *kept
  // says whether it was; the caller hands such a block back to the producer
  // itself (ReturnPublishedBinaryData on the producer's side) once the
  // block has gone, and nothing is listed for TakeReturned. A kept object
  // named again while a block of it is held is refused, and so is one whose
  // header or size no longer fits.
  BinaryReferencePtr OpenCompleted(const tovcore::utility::Guid& request, bool* kept, int32_t* errorCode,
                                   std::string* why);

  struct State;

 private:
  std::shared_ptr<State> mState;
};

// Unlinks an object of this user by GUID (nothing when absent): the
// consumer's clean-up after a producer died before answering.
void UnlinkBinaryData(const tovcore::utility::Guid& object);

// The object name of a GUID.
std::string SharedObjectName(const tovcore::utility::Guid& id);
// Objects this process made whose names are still its own (tests).
size_t GetOwnedObjectCount();

}  // namespace processcoordination
