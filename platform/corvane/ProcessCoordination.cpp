#include "corvane/ProcessCoordination.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "corvane/LinkState.h"
#include "tovcore/Trace.h"

namespace processcoordination {
namespace {

using tovcore::utility::Guid;

constexpr uint32_t kMagic = 0x44425856;  // "VXBD"
// A forward is a header-only object named from a request that names the
// object holding the request's block (a block made under another name).
enum BlockState : uint32_t { kStateWriting = 1, kStateComplete = 2, kStateError = 3, kStateForward = 4 };

// A block of a producer's pool says so, so that its consumer may keep the
// object for the next results.
constexpr uint32_t kFlagPooled = 1;

struct BlockHeader {
  uint32_t magic;
  std::atomic<uint32_t> state;
  int32_t errorCode;
  uint32_t flags;
  uint64_t payloadSize;
  uint8_t target[16];  // a forward's object
  uint8_t pad[24];
};
static_assert(sizeof(BlockHeader) == kBinaryDataHeaderBytes, "the block header is 64 bytes");

// A request's result, whether a forward named from the request was made
// for it (removed when the record is taken in this process), and the pool
// its object goes back to.
struct Published {
  PublishedBinaryData data;
  bool forward = false;
  std::weak_ptr<BinaryDataPool::State> pool;
};

struct Table {
  std::mutex mutex;
  bool initialized = false;
  std::map<Guid, Published> published;  // by request
  std::set<std::string> owned;          // names made here, not known to be taken
  unsigned createsSincePrune = 0;
};
Table& TheTable() {
  static Table* t = new Table;
  return *t;
}

// Forgets owned names that a consumer has unlinked. Under the table mutex.
void PruneLocked(Table& t) {
  if (++t.createsSincePrune < 64) return;
  t.createsSincePrune = 0;
  for (auto it = t.owned.begin(); it != t.owned.end();) {
    const int fd = ::shm_open(it->c_str(), O_RDONLY, 0);
    if (fd < 0 && errno == ENOENT) {
      it = t.owned.erase(it);
    } else {
      if (fd >= 0) ::close(fd);
      ++it;
    }
  }
}

void Own(const std::string& name) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  PruneLocked(t);
  t.owned.insert(name);
}

void Disown(const std::string& name) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.owned.erase(name);
}

// Makes the named object with room for the header and `size` payload bytes
// and maps it; null on failure.
BlockHeader* CreateObject(const std::string& name, uint64_t size) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    TOV_TRACE("processcoordination", 1, "cannot make " << name << ": " << std::strerror(errno));
    return nullptr;
  }
  // The mode asked for is narrowed by the umask, never widened; set it
  // exactly so a consumer's check of 0600 holds.
  ::fchmod(fd, 0600);
  const uint64_t total = kBinaryDataHeaderBytes + size;
  void* address = MAP_FAILED;
  if (::ftruncate(fd, off_t(total)) == 0) {
    address = ::mmap(nullptr, size_t(total), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  const int err = errno;
  ::close(fd);
  if (address == MAP_FAILED) {
    TOV_TRACE("processcoordination", 1, "cannot size or map " << name << ": " << std::strerror(err));
    ::shm_unlink(name.c_str());
    return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(address);
  header->magic = kMagic;
  header->errorCode = 0;
  header->flags = 0;
  header->payloadSize = size;
  header->state.store(kStateWriting, std::memory_order_release);
  Own(name);
  return header;
}

std::atomic<uint64_t>& PooledBytes() {
  static std::atomic<uint64_t> bytes{0};
  return bytes;
}

// The mapping of an object made here, unmapped when its last holder (the
// block writing it, the pool keeping it) lets go.
struct MadeMapping {
  BlockHeader* header;
  uint64_t size;
  MadeMapping(BlockHeader* h, uint64_t s) : header(h), size(s) {}
  ~MadeMapping() { ::munmap(header, size_t(kBinaryDataHeaderBytes + size)); }
  MadeMapping(const MadeMapping&) = delete;
  MadeMapping& operator=(const MadeMapping&) = delete;
};
using MadeMappingPtr = std::shared_ptr<MadeMapping>;

}  // namespace

// One object of a pool: free (given back, its name gone), held (a block of
// the producer is writing it), or lent (published, not given back yet).
// An object goes from held to lent when it is published, so that a
// consumer may give it back before its writer has let it go.
struct PoolEntry {
  enum Use { kFree, kHeld, kLent };
  Guid id;
  std::string name;
  MadeMappingPtr mapping;
  uint64_t size;
  Use use;
  bool nameTaken;  // given back once: its consumer has unlinked the name
};

struct BinaryDataPool::State {
  std::mutex mutex;
  bool closed = false;
  size_t maxObjects = kMaxObjects;
  std::vector<PoolEntry> entries;

  // Under the mutex: a lent object is free again.
  void Return(const Guid& id) {
    PoolEntry* e = Find(id);
    if (!e || e->use != PoolEntry::kLent) return;
    e->use = PoolEntry::kFree;
    e->nameTaken = true;
  }

  // Under the mutex.
  PoolEntry* Find(const Guid& id) {
    for (PoolEntry& e : entries)
      if (e.id == id) return &e;
    return nullptr;
  }
  void Erase(const Guid& id) {
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->id == id) {
        PooledBytes() -= kBinaryDataHeaderBytes + it->size;
        entries.erase(it);
        return;
      }
  }
};

namespace {

// A block made here: mapped for writing from creation to destruction. A
// pool's block goes back to its pool instead, while the pool lives.
class WritableBlock : public WritableBinaryReference {
 public:
  WritableBlock(const Guid& id, std::string name, MadeMappingPtr mapping,
                std::shared_ptr<BinaryDataPool::State> pool = nullptr)
      : mID(id), mName(std::move(name)), mMapping(std::move(mapping)), mPool(std::move(pool)) {}
  ~WritableBlock() override {
    // A published block is the consumer's from here (a pool's is lent, or
    // already given back and perhaps writing another result).
    if (mPublished.load()) return;
    if (mPool) {
      std::lock_guard<std::mutex> lock(mPool->mutex);
      PoolEntry* e = mPool->closed ? nullptr : mPool->Find(mID);
      if (e) {
        if (e->nameTaken) {
          e->use = PoolEntry::kFree;
          return;
        }
        // A new object that no peer was told about goes as without a pool.
        mPool->Erase(mID);
      }
    }
    // A block no peer was told about goes with its last holder.
    ::shm_unlink(mName.c_str());
    Disown(mName);
  }
  uint64_t Size() const override { return mMapping->size; }
  void* MapIntoCurrentProcess() override {
    return reinterpret_cast<uint8_t*>(mMapping->header) + kBinaryDataHeaderBytes;
  }
  void UnmapFromCurrentProcess(void*) override {}
  const Guid& GetIdentifier() const override { return mID; }
  const std::shared_ptr<BinaryDataPool::State>& Pool() const { return mPool; }

  void Complete() {
    if (mPool) {
      std::lock_guard<std::mutex> lock(mPool->mutex);
      if (PoolEntry* e = mPool->closed ? nullptr : mPool->Find(mID)) e->use = PoolEntry::kLent;
    }
    mPublished.store(true);
    mMapping->header->state.store(kStateComplete, std::memory_order_release);
  }

 private:
  Guid mID;
  std::string mName;
  MadeMappingPtr mMapping;
  std::shared_ptr<BinaryDataPool::State> mPool;
  std::atomic<bool> mPublished{false};
};

}  // namespace

// A kept object of a receiver: its descriptor, and whether a block of it
// is held.
struct KeptObject {
  int fd;
  bool held;
};

// An object kept by OpenCompleted: its descriptor and read-only shared
// mapping, closed and unmapped when the receiver and every block of it have
// let go.
struct KeptMapping {
  int fd;
  void* mapping;
  uint64_t bytes;
  KeptMapping(int f, void* m, uint64_t b) : fd(f), mapping(m), bytes(b) {}
  ~KeptMapping() {
    ::munmap(mapping, size_t(bytes));
    ::close(fd);
  }
  KeptMapping(const KeptMapping&) = delete;
  KeptMapping& operator=(const KeptMapping&) = delete;
};

struct KeptShared {
  std::shared_ptr<KeptMapping> map;
  bool held;
};

struct BinaryDataReceiver::State {
  std::mutex mutex;
  bool closed = false;
  std::map<Guid, KeptObject> kept;
  std::vector<Guid> returned;
  std::map<Guid, KeptShared> shared;  // kept by OpenCompleted
};

namespace {

// A block a peer made, mapped privately (copy on write: whoever maps it
// here may scribble on the pixels without reaching the peer). A block of a
// kept object gives the object back to its receiver when it goes.
class ReceivedBlock : public BinaryReference {
 public:
  ReceivedBlock(void* mapping, uint64_t mappedBytes, uint64_t size,
                std::shared_ptr<BinaryDataReceiver::State> receiver = nullptr, const Guid& id = Guid())
      : mMapping(mapping), mMappedBytes(mappedBytes), mSize(size), mReceiver(std::move(receiver)), mID(id) {}
  ~ReceivedBlock() override {
    ::munmap(mMapping, size_t(mMappedBytes));
    if (!mReceiver) return;
    std::lock_guard<std::mutex> lock(mReceiver->mutex);
    auto it = mReceiver->kept.find(mID);
    if (mReceiver->closed || it == mReceiver->kept.end()) return;
    it->second.held = false;
    mReceiver->returned.push_back(mID);
  }
  uint64_t Size() const override { return mSize; }
  void* MapIntoCurrentProcess() override { return static_cast<uint8_t*>(mMapping) + kBinaryDataHeaderBytes; }
  void UnmapFromCurrentProcess(void*) override {}

 private:
  void* mMapping;
  uint64_t mMappedBytes;
  uint64_t mSize;
  std::shared_ptr<BinaryDataReceiver::State> mReceiver;
  Guid mID;
};

// A block of an object kept with its mapping: when it goes the object is
// free for the producer to name again.
class KeptBlock : public BinaryReference {
 public:
  KeptBlock(std::shared_ptr<KeptMapping> map, uint64_t size, std::shared_ptr<BinaryDataReceiver::State> receiver,
            const Guid& id)
      : mMap(std::move(map)), mSize(size), mReceiver(std::move(receiver)), mID(id) {}
  ~KeptBlock() override {
    std::lock_guard<std::mutex> lock(mReceiver->mutex);
    auto it = mReceiver->shared.find(mID);
    if (it != mReceiver->shared.end() && it->second.map == mMap) it->second.held = false;
  }
  uint64_t Size() const override { return mSize; }
  void* MapIntoCurrentProcess() override { return static_cast<uint8_t*>(mMap->mapping) + kBinaryDataHeaderBytes; }
  void UnmapFromCurrentProcess(void*) override {}

 private:
  std::shared_ptr<KeptMapping> mMap;
  uint64_t mSize;
  std::shared_ptr<BinaryDataReceiver::State> mReceiver;
  Guid mID;
};

void Say(std::string* why, const std::string& text) {
  if (why) *why = text;
}

}  // namespace

bool InitializeClient() {
  bool result;
  {
    std::lock_guard<std::mutex> lock(corvane::detail::StateMutex());
    ++corvane::detail::CountersLocked().initializeClientCalls;
    result = corvane::detail::ScriptLocked().initializeClientResult;
  }
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.initialized = result;
  return result;
}

void UninitializeClient() {
  {
    std::lock_guard<std::mutex> lock(corvane::detail::StateMutex());
    ++corvane::detail::CountersLocked().uninitializeClientCalls;
  }
  std::set<std::string> owned;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.initialized = false;
    t.published.clear();
    owned.swap(t.owned);
  }
  for (const std::string& name : owned) ::shm_unlink(name.c_str());
}

bool IsClientInitialized() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.initialized;
}

std::string SharedObjectName(const Guid& id) {
  static const char kHex[] = "0123456789ABCDEF";
  uint8_t bytes[16];
  std::memcpy(bytes, &id, 16);
  std::string name = "/vxbd-" + std::to_string(unsigned(::getuid())) + "-";
  for (uint8_t b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

bool GetWritableBinaryData(uint64_t size, WritableBinaryReferencePtr& out, const Guid* name) {
  out.reset();
  if (size > kMaxBinaryDataBytes) {
    TOV_TRACE("processcoordination", 1, "block of " << size << " bytes over the cap of " << kMaxBinaryDataBytes);
    return false;
  }
  const Guid id = name ? *name : Guid::CreateUnique();
  const std::string objectName = SharedObjectName(id);
  BlockHeader* header = CreateObject(objectName, size);
  if (!header) return false;
  out.reset(new WritableBlock(id, objectName, std::make_shared<MadeMapping>(header, size)));
  return true;
}

namespace {

// Makes the header-only object named from `request`, in `state`, carrying
// `code` or naming `target`; false when it cannot be made.
bool CreateHeaderOnly(const Guid& request, BlockState state, int32_t code, const Guid* target) {
  BlockHeader* header = CreateObject(SharedObjectName(request), 0);
  if (!header) return false;
  header->errorCode = code;
  if (target) std::memcpy(header->target, target, 16);
  header->state.store(state, std::memory_order_release);
  ::munmap(header, size_t(kBinaryDataHeaderBytes));
  return true;
}

}  // namespace

bool PutCompletedBinaryData(const Guid& request, const WritableBinaryReferencePtr& block, bool /*flag*/) {
  auto* own = dynamic_cast<WritableBlock*>(block.get());
  if (!own) return false;
  own->Complete();
  const Guid object = own->GetIdentifier();
  // A block made under another name is found by the request through a
  // forward; the pixels stay where they are.
  const bool forward = object != request && CreateHeaderOnly(request, kStateForward, 0, &object);
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.published[request] = Published{PublishedBinaryData{object, own->Size(), bool(own->Pool())}, forward, own->Pool()};
  return object == request || forward;
}

bool PutBinaryDataGenerationError(const Guid& request, int32_t code) {
  if (!CreateHeaderOnly(request, kStateError, code, nullptr)) return false;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.published[request] = Published{PublishedBinaryData{request, 0}, false, {}};
  return true;
}

bool TakePublishedBinaryData(const Guid& request, PublishedBinaryData& out) {
  bool forward;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.published.find(request);
    if (it == t.published.end()) return false;
    out = it->second.data;
    forward = it->second.forward;
    t.published.erase(it);
  }
  // The result goes by its object's name from here; the forward has served.
  if (forward) UnlinkBinaryData(request);
  return true;
}

namespace {

// An object's mapping once every check has passed.
struct CheckedMapping {
  void* mapping = nullptr;
  uint64_t bytes = 0;
};

// Checks the object open at `fd` (this user's, mode 0600, a size within
// the cap) and maps it privately, or read-only and shared. False with the
// reason in `refusal`.
bool MapPrivateObject(int fd, CheckedMapping& out, std::string& refusal, bool sharedReadOnly = false) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    refusal = std::string("cannot stat: ") + std::strerror(errno);
    return false;
  }
  if (st.st_uid != ::getuid() || (st.st_mode & 0777) != 0600) {
    refusal = "not this user's private object";
    return false;
  }
  if (uint64_t(st.st_size) < kBinaryDataHeaderBytes ||
      uint64_t(st.st_size) > kMaxBinaryDataBytes + kBinaryDataHeaderBytes) {
    refusal = "object size " + std::to_string(st.st_size) + " out of range";
    return false;
  }
  const uint64_t mapped = uint64_t(st.st_size);
  void* mapping = sharedReadOnly ? ::mmap(nullptr, size_t(mapped), PROT_READ, MAP_SHARED, fd, 0)
                                 : ::mmap(nullptr, size_t(mapped), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (mapping == MAP_FAILED) {
    refusal = std::string("cannot map: ") + std::strerror(errno);
    return false;
  }
  out.mapping = mapping;
  out.bytes = mapped;
  return true;
}

// What a mapped object's header says: a complete block (its payload size
// in *payload), a forward (its object in *target, only when `forward` may
// be followed), or a refusal (a generation error's code in *errorCode).
// `expectedSize`, when given, is the payload size the block must have.
enum class HeaderKind { kRefused, kBlock, kForward };
HeaderKind CheckHeader(const CheckedMapping& m, const uint64_t* expectedSize, bool forward, uint64_t* payload,
                       Guid* target, int32_t* errorCode, std::string& refusal) {
  const auto* header = static_cast<const BlockHeader*>(m.mapping);
  const uint32_t state = header->state.load(std::memory_order_acquire);
  const uint64_t room = m.bytes - kBinaryDataHeaderBytes;
  // Read once: a shared mapping's header may change under the reader.
  const uint64_t payloadSize = header->payloadSize;
  if (header->magic != kMagic) {
    refusal = "no block header";
  } else if (state == kStateError) {
    if (errorCode) *errorCode = header->errorCode;
    refusal = "generation error " + std::to_string(header->errorCode);
  } else if (state == kStateForward) {
    if (forward) {
      std::memcpy(target, header->target, 16);
      return HeaderKind::kForward;
    }
    refusal = "a forward where a block belongs";
  } else if (state != kStateComplete) {
    refusal = "block not complete";
  } else if ((expectedSize && payloadSize != *expectedSize) || payloadSize > room) {
    refusal = "payload size " + std::to_string(payloadSize) +
              (expectedSize ? " does not match " + std::to_string(*expectedSize) : std::string(" does not fit")) +
              " in an object of " + std::to_string(m.bytes) + " bytes";
  } else {
    *payload = payloadSize;
    return HeaderKind::kBlock;
  }
  return HeaderKind::kRefused;
}

// Maps the object open at `fd` and checks it holds a complete block of
// `expectedSize` payload bytes. False with the reason in `refusal`.
bool CheckAndMap(int fd, uint64_t expectedSize, CheckedMapping& out, int32_t* errorCode, std::string& refusal) {
  if (!MapPrivateObject(fd, out, refusal)) return false;
  uint64_t payload = 0;
  if (CheckHeader(out, &expectedSize, false, &payload, nullptr, errorCode, refusal) == HeaderKind::kBlock) return true;
  ::munmap(out.mapping, size_t(out.bytes));
  return false;
}

// The refusals before any name is built: an identifier that is not a GUID,
// a size over the cap.
bool ParseRequested(const std::string& objectText, uint64_t expectedSize, Guid& id, std::string* why) {
  if (!Guid::Parse(objectText.data(), objectText.size(), &id)) {
    Say(why, "not a block identifier");
    return false;
  }
  if (expectedSize > kMaxBinaryDataBytes) {
    Say(why, "block of " + std::to_string(expectedSize) + " bytes over the cap");
    return false;
  }
  return true;
}

// Opens the object of `id` by name; -1 with the reason when there is none.
int OpenByName(const std::string& name, std::string* why) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) Say(why, name + ": " + std::strerror(errno));
  return fd;
}

// Whatever the outcome, the name has served: a refused object must not
// stay behind either (only this user's objects can be unlinked here).
void UnlinkServedName(int fd, const std::string& name) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid()) ::shm_unlink(name.c_str());
}

}  // namespace

BinaryReferencePtr OpenPublishedBinaryData(const std::string& objectText, uint64_t expectedSize, int32_t* errorCode,
                                           std::string* why) {
  if (errorCode) *errorCode = 0;
  Guid id;
  if (!ParseRequested(objectText, expectedSize, id, why)) return BinaryReferencePtr();
  const std::string name = SharedObjectName(id);
  const int fd = OpenByName(name, why);
  if (fd < 0) return BinaryReferencePtr();
  CheckedMapping m;
  std::string refusal;
  const bool ok = CheckAndMap(fd, expectedSize, m, errorCode, refusal);
  UnlinkServedName(fd, name);
  ::close(fd);
  if (!ok) {
    Say(why, name + ": " + refusal);
    return BinaryReferencePtr();
  }
  return BinaryReferencePtr(new ReceivedBlock(m.mapping, m.bytes, expectedSize));
}

namespace {

// An object a producer served under a name, as its consumer opened it.
struct ServedObject {
  HeaderKind kind = HeaderKind::kRefused;
  CheckedMapping m;  // mapped only when kind is kBlock
  uint64_t payload = 0;
  Guid target;  // a forward's
};

// Opens the object under `id`, checks its header (a forward only when
// `mayForward`) and unlinks its name. False, with the reason said in `why`,
// when it cannot be opened or is refused; otherwise a block, left mapped
// (shared and read-only when `sharedReadOnly`), or a forward's target.
bool OpenServedObject(const Guid& id, bool mayForward, bool sharedReadOnly, ServedObject& out, int32_t* errorCode,
                      std::string* why) {
  const std::string name = SharedObjectName(id);
  const int fd = OpenByName(name, why);
  if (fd < 0) return false;
  std::string refusal;
  if (MapPrivateObject(fd, out.m, refusal, sharedReadOnly)) {
    out.kind = CheckHeader(out.m, nullptr, mayForward, &out.payload, &out.target, errorCode, refusal);
    if (out.kind != HeaderKind::kBlock) ::munmap(out.m.mapping, size_t(out.m.bytes));
  }
  UnlinkServedName(fd, name);
  ::close(fd);
  if (out.kind != HeaderKind::kRefused) return true;
  Say(why, name + ": " + refusal);
  return false;
}

}  // namespace

BinaryReferencePtr OpenCompletedBinaryData(const Guid& request, int32_t* errorCode, std::string* why) {
  if (errorCode) *errorCode = 0;
  // The request's own object, then at most one forward's target.
  ServedObject o;
  if (!OpenServedObject(request, true, false, o, errorCode, why)) return BinaryReferencePtr();
  if (o.kind == HeaderKind::kForward) {
    const Guid target = o.target;
    o = ServedObject();
    if (!OpenServedObject(target, false, false, o, errorCode, why)) return BinaryReferencePtr();
  }
  return BinaryReferencePtr(new ReceivedBlock(o.m.mapping, o.m.bytes, o.payload));
}

BinaryDataPool::BinaryDataPool(size_t maxObjects) : mState(std::make_shared<State>()) {
  mState->maxObjects = std::min(maxObjects, kMaxObjectsOfAnyPool);
}

BinaryDataPool::~BinaryDataPool() {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->closed = true;
  // A held block keeps its mapping until it goes; a lent one whose name no
  // consumer took leaves the name to it (it is still among those owned).
  for (PoolEntry& e : mState->entries) PooledBytes() -= kBinaryDataHeaderBytes + e.size;
  mState->entries.clear();
}

namespace {

// Makes a returned entry ready for writing.
WritableBinaryReferencePtr Reuse(PoolEntry& e, const std::shared_ptr<BinaryDataPool::State>& state) {
  e.use = PoolEntry::kHeld;
  BlockHeader* header = e.mapping->header;
  header->errorCode = 0;
  header->payloadSize = e.size;
  header->state.store(kStateWriting, std::memory_order_release);
  return WritableBinaryReferencePtr(new WritableBlock(e.id, e.name, e.mapping, state));
}

}  // namespace

bool BinaryDataPool::GetReturnedBinaryData(uint64_t size, WritableBinaryReferencePtr& out) {
  out.reset();
  std::lock_guard<std::mutex> lock(mState->mutex);
  for (PoolEntry& e : mState->entries)
    if (e.use == PoolEntry::kFree && e.size == size) {
      out = Reuse(e, mState);
      return true;
    }
  return false;
}

bool BinaryDataPool::GetWritableBinaryData(uint64_t size, const Guid& name, WritableBinaryReferencePtr& out,
                                           size_t spare) {
  out.reset();
  if (size > kMaxBinaryDataBytes) {
    TOV_TRACE("processcoordination", 1, "block of " << size << " bytes over the cap of " << kMaxBinaryDataBytes);
    return false;
  }
  const uint64_t bytes = kBinaryDataHeaderBytes + size;
  bool pooled = false;
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    PoolEntry* returned = nullptr;
    size_t free = 0;
    for (PoolEntry& e : mState->entries)
      if (e.use == PoolEntry::kFree && e.size == size) {
        returned = &e;
        ++free;
      }
    if (!mState->closed && mState->entries.size() < mState->maxObjects && free <= spare) {
      if (PooledBytes().fetch_add(bytes) + bytes <= kMaxPooledBytes)
        pooled = true;
      else
        PooledBytes() -= bytes;
    }
    if (returned && !pooled) {
      out = Reuse(*returned, mState);
      return true;
    }
  }
  const std::string objectName = SharedObjectName(name);
  BlockHeader* header = CreateObject(objectName, size);
  std::lock_guard<std::mutex> lock(mState->mutex);
  if (pooled && (!header || mState->closed || mState->entries.size() >= mState->maxObjects)) {
    PooledBytes() -= bytes;
    pooled = false;
  }
  if (!header) return false;
  auto mapping = std::make_shared<MadeMapping>(header, size);
  if (!pooled) {
    out.reset(new WritableBlock(name, objectName, mapping));
    return true;
  }
  header->flags = kFlagPooled;
  mState->entries.push_back(PoolEntry{name, objectName, mapping, size, PoolEntry::kHeld, false});
  out.reset(new WritableBlock(name, objectName, mapping, mState));
  return true;
}

void BinaryDataPool::Return(const Guid& object) {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->Return(object);
}

size_t BinaryDataPool::ObjectCount() const {
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->entries.size();
}

bool ReturnPublishedBinaryData(const Guid& request) {
  Guid object;
  bool forward = false;
  std::weak_ptr<BinaryDataPool::State> pool;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.published.find(request);
    if (it == t.published.end()) return false;
    object = it->second.data.object;
    forward = it->second.forward;
    pool = it->second.pool;
    t.published.erase(it);
  }
  // Whatever the consumer did not take goes now: an object given back is
  // written again without a name, and reaches only a consumer that kept it.
  if (forward) UnlinkBinaryData(request);
  UnlinkBinaryData(object);
  if (const std::shared_ptr<BinaryDataPool::State> state = pool.lock()) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->Return(object);
  }
  return true;
}

BinaryDataReceiver::BinaryDataReceiver() : mState(std::make_shared<State>()) {}

BinaryDataReceiver::~BinaryDataReceiver() {
  std::lock_guard<std::mutex> lock(mState->mutex);
  mState->closed = true;
  for (auto& k : mState->kept) ::close(k.second.fd);
  mState->kept.clear();
  mState->returned.clear();
  // Blocks still held keep their mappings until they go.
  mState->shared.clear();
}

BinaryReferencePtr BinaryDataReceiver::Open(const std::string& objectText, uint64_t expectedSize, bool reusable,
                                            int32_t* errorCode, std::string* why) {
  if (errorCode) *errorCode = 0;
  Guid id;
  if (!ParseRequested(objectText, expectedSize, id, why)) return BinaryReferencePtr();
  const std::string name = SharedObjectName(id);
  int fd = -1;
  bool wasKept = false;
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    auto it = mState->kept.find(id);
    if (it != mState->kept.end()) {
      if (it->second.held) {
        Say(why, name + ": named again while a block of it is held");
        return BinaryReferencePtr();
      }
      fd = ::dup(it->second.fd);
      if (fd < 0) {
        Say(why, name + ": " + std::strerror(errno));
        return BinaryReferencePtr();
      }
      it->second.held = true;  // reserved while it is checked
      wasKept = true;
    }
  }
  if (!wasKept) {
    fd = OpenByName(name, why);
    if (fd < 0) return BinaryReferencePtr();
    UnlinkServedName(fd, name);
  }
  CheckedMapping m;
  std::string refusal;
  const bool ok = CheckAndMap(fd, expectedSize, m, errorCode, refusal);
  bool tracked = false;
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    auto it = mState->kept.find(id);
    if (wasKept && it != mState->kept.end()) {
      if (ok) {
        tracked = true;
      } else {
        ::close(it->second.fd);
        mState->kept.erase(it);
      }
    } else if (!wasKept && ok && reusable && !mState->closed && mState->kept.size() < kMaxKept) {
      mState->kept[id] = KeptObject{fd, true};
      fd = -1;  // kept
      tracked = true;
    }
  }
  if (fd >= 0) ::close(fd);
  if (!ok) {
    Say(why, name + ": " + refusal);
    return BinaryReferencePtr();
  }
  return BinaryReferencePtr(new ReceivedBlock(m.mapping, m.bytes, expectedSize, tracked ? mState : nullptr, id));
}

std::vector<Guid> BinaryDataReceiver::TakeReturned() {
  std::lock_guard<std::mutex> lock(mState->mutex);
  std::vector<Guid> out;
  out.swap(mState->returned);
  return out;
}

namespace {

// The target of a forward, from a kept object when there is one (checked
// again: the producer has written it again), else opened by name, mapped
// read-only and shared, and kept when it is a pool's and there is room.
BinaryReferencePtr OpenTarget(const std::shared_ptr<BinaryDataReceiver::State>& state, const Guid& id, bool* kept,
                              int32_t* errorCode, std::string* why) {
  const std::string name = SharedObjectName(id);
  std::shared_ptr<KeptMapping> map;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->shared.find(id);
    if (it != state->shared.end()) {
      if (it->second.held) {
        Say(why, name + ": named again while a block of it is held");
        return BinaryReferencePtr();
      }
      it->second.held = true;  // reserved while it is checked
      map = it->second.map;
    }
  }
  std::string refusal;
  uint64_t payload = 0;
  if (map) {
    struct stat st;
    const CheckedMapping m{map->mapping, map->bytes};
    if (::fstat(map->fd, &st) != 0 || uint64_t(st.st_size) != map->bytes) {
      refusal = "resized since it was kept";
    } else if (CheckHeader(m, nullptr, false, &payload, nullptr, errorCode, refusal) == HeaderKind::kBlock) {
      if (kept) *kept = true;
      return BinaryReferencePtr(new KeptBlock(map, payload, state, id));
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->shared.erase(id);
    Say(why, name + ": " + refusal);
    return BinaryReferencePtr();
  }
  const int fd = OpenByName(name, why);
  if (fd < 0) return BinaryReferencePtr();
  UnlinkServedName(fd, name);
  CheckedMapping m;
  if (!MapPrivateObject(fd, m, refusal, true)) {
    ::close(fd);
    Say(why, name + ": " + refusal);
    return BinaryReferencePtr();
  }
  if (CheckHeader(m, nullptr, false, &payload, nullptr, errorCode, refusal) != HeaderKind::kBlock) {
    ::munmap(m.mapping, size_t(m.bytes));
    ::close(fd);
    Say(why, name + ": " + refusal);
    return BinaryReferencePtr();
  }
  map = std::make_shared<KeptMapping>(fd, m.mapping, m.bytes);
  const bool pooled = static_cast<const BlockHeader*>(m.mapping)->flags & kFlagPooled;
  std::lock_guard<std::mutex> lock(state->mutex);
  if (!pooled || state->closed || state->shared.size() >= BinaryDataReceiver::kMaxKept || state->shared.count(id))
    return BinaryReferencePtr(new KeptBlock(map, payload, state, id));  // not kept: goes with the block
  state->shared[id] = KeptShared{map, true};
  if (kept) *kept = true;
  return BinaryReferencePtr(new KeptBlock(map, payload, state, id));
}

}  // namespace

BinaryReferencePtr BinaryDataReceiver::OpenCompleted(const Guid& request, bool* kept, int32_t* errorCode,
                                                     std::string* why) {
  if (kept) *kept = false;
  if (errorCode) *errorCode = 0;
  // The request's own object: a block, a generation error or a forward.
  ServedObject o;
  if (!OpenServedObject(request, true, true, o, errorCode, why)) return BinaryReferencePtr();
  if (o.kind == HeaderKind::kBlock) return BinaryReferencePtr(new ReceivedBlock(o.m.mapping, o.m.bytes, o.payload));
  return OpenTarget(mState, o.target, kept, errorCode, why);
}

void UnlinkBinaryData(const Guid& object) {
  const std::string name = SharedObjectName(object);
  ::shm_unlink(name.c_str());
  Disown(name);
}

size_t GetOwnedObjectCount() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.owned.size();
}

}  // namespace processcoordination
