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
enum BlockState : uint32_t { kStateWriting = 1, kStateComplete = 2, kStateError = 3 };

struct BlockHeader {
  uint32_t magic;
  std::atomic<uint32_t> state;
  int32_t errorCode;
  uint32_t reserved;
  uint64_t payloadSize;
  uint8_t pad[40];
};
static_assert(sizeof(BlockHeader) == kBinaryDataHeaderBytes, "the block header is 64 bytes");

struct Table {
  std::mutex mutex;
  bool initialized = false;
  std::map<Guid, PublishedBinaryData> published;  // by request
  std::set<std::string> owned;                    // names made here, not known to be taken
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
  header->payloadSize = size;
  header->state.store(kStateWriting, std::memory_order_release);
  Own(name);
  return header;
}

// A block made here: mapped for writing from creation to destruction.
class WritableBlock : public WritableBinaryReference {
 public:
  WritableBlock(const Guid& id, std::string name, BlockHeader* header, uint64_t size)
      : mID(id), mName(std::move(name)), mHeader(header), mSize(size) {}
  ~WritableBlock() override {
    ::munmap(mHeader, size_t(kBinaryDataHeaderBytes + mSize));
    // A block no peer was told about goes with its last holder.
    if (!mPublished.load()) {
      ::shm_unlink(mName.c_str());
      Disown(mName);
    }
  }
  uint64_t Size() const override { return mSize; }
  void* MapIntoCurrentProcess() override { return reinterpret_cast<uint8_t*>(mHeader) + kBinaryDataHeaderBytes; }
  void UnmapFromCurrentProcess(void*) override {}
  const Guid& GetIdentifier() const override { return mID; }

  void Complete() {
    mPublished.store(true);
    mHeader->state.store(kStateComplete, std::memory_order_release);
  }

 private:
  Guid mID;
  std::string mName;
  BlockHeader* mHeader;
  uint64_t mSize;
  std::atomic<bool> mPublished{false};
};

// A block a peer made, mapped privately (copy on write: whoever maps it
// here may scribble on the pixels without reaching the peer).
class ReceivedBlock : public BinaryReference {
 public:
  ReceivedBlock(void* mapping, uint64_t mappedBytes, uint64_t size)
      : mMapping(mapping), mMappedBytes(mappedBytes), mSize(size) {}
  ~ReceivedBlock() override { ::munmap(mMapping, size_t(mMappedBytes)); }
  uint64_t Size() const override { return mSize; }
  void* MapIntoCurrentProcess() override { return static_cast<uint8_t*>(mMapping) + kBinaryDataHeaderBytes; }
  void UnmapFromCurrentProcess(void*) override {}

 private:
  void* mMapping;
  uint64_t mMappedBytes;
  uint64_t mSize;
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
  out.reset(new WritableBlock(id, objectName, header, size));
  return true;
}

bool PutCompletedBinaryData(const Guid& request, const WritableBinaryReferencePtr& block, bool /*flag*/) {
  auto* own = dynamic_cast<WritableBlock*>(block.get());
  if (!own) return false;
  own->Complete();
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.published[request] = PublishedBinaryData{own->GetIdentifier(), own->Size()};
  return true;
}

bool PutBinaryDataGenerationError(const Guid& request, int32_t code) {
  const std::string name = SharedObjectName(request);
  BlockHeader* header = CreateObject(name, 0);
  if (!header) return false;
  header->errorCode = code;
  header->state.store(kStateError, std::memory_order_release);
  ::munmap(header, size_t(kBinaryDataHeaderBytes));
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.published[request] = PublishedBinaryData{request, 0};
  return true;
}

bool TakePublishedBinaryData(const Guid& request, PublishedBinaryData& out) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.published.find(request);
  if (it == t.published.end()) return false;
  out = it->second;
  t.published.erase(it);
  return true;
}

BinaryReferencePtr OpenPublishedBinaryData(const std::string& objectText, uint64_t expectedSize, int32_t* errorCode,
                                           std::string* why) {
  if (errorCode) *errorCode = 0;
  Guid id;
  if (!Guid::Parse(objectText.data(), objectText.size(), &id)) {
    Say(why, "not a block identifier");
    return BinaryReferencePtr();
  }
  if (expectedSize > kMaxBinaryDataBytes) {
    Say(why, "block of " + std::to_string(expectedSize) + " bytes over the cap");
    return BinaryReferencePtr();
  }
  const std::string name = SharedObjectName(id);
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    Say(why, name + ": " + std::strerror(errno));
    return BinaryReferencePtr();
  }
  struct stat st;
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = std::string("cannot stat: ") + std::strerror(errno);
  } else if (st.st_uid != ::getuid() || (st.st_mode & 0777) != 0600) {
    refusal = "not this user's private object";
  } else if (uint64_t(st.st_size) < kBinaryDataHeaderBytes ||
             uint64_t(st.st_size) > kMaxBinaryDataBytes + kBinaryDataHeaderBytes) {
    refusal = "object size " + std::to_string(st.st_size) + " out of range";
  }
  void* mapping = MAP_FAILED;
  const uint64_t mapped = refusal.empty() ? uint64_t(st.st_size) : 0;
  if (refusal.empty()) {
    mapping = ::mmap(nullptr, size_t(mapped), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) refusal = std::string("cannot map: ") + std::strerror(errno);
  }
  ::close(fd);
  // Whatever the outcome, the name has served: a refused object must not
  // stay behind either (only this user's objects can be unlinked here).
  if (refusal.empty() || st.st_uid == ::getuid()) ::shm_unlink(name.c_str());
  if (!refusal.empty()) {
    Say(why, name + ": " + refusal);
    return BinaryReferencePtr();
  }
  const auto* header = static_cast<const BlockHeader*>(mapping);
  const uint32_t state = header->state.load(std::memory_order_acquire);
  if (header->magic != kMagic) {
    refusal = "no block header";
  } else if (state == kStateError) {
    if (errorCode) *errorCode = header->errorCode;
    refusal = "generation error " + std::to_string(header->errorCode);
  } else if (state != kStateComplete) {
    refusal = "block not complete";
  } else if (header->payloadSize != expectedSize || header->payloadSize > mapped - kBinaryDataHeaderBytes) {
    refusal = "payload size " + std::to_string(header->payloadSize) + " does not match " +
              std::to_string(expectedSize) + " in an object of " + std::to_string(mapped) + " bytes";
  }
  if (!refusal.empty()) {
    ::munmap(mapping, size_t(mapped));
    Say(why, name + ": " + refusal);
    return BinaryReferencePtr();
  }
  return BinaryReferencePtr(new ReceivedBlock(mapping, mapped, expectedSize));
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
