// Shared binary data on POSIX shared memory: made private to this user,
// named only from parsed GUIDs, checked when opened, and cleaned up.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "corvane/ProcessCoordination.h"

namespace pc = processcoordination;
using tovcore::utility::Guid;

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::testcontrol::Reset();
    TrackedBlocks().clear();
    ASSERT_TRUE(pc::InitializeClient());
  }
  void TearDown() override {
    pc::UninitializeClient();
    EXPECT_EQ(pc::GetOwnedObjectCount(), 0u);
    EXPECT_TRUE(LeftBlocks().empty()) << "blocks left in /dev/shm";
  }
  // A new block of `size` bytes, tracked.
  pc::WritableBinaryReferencePtr NewBlock(uint64_t size) {
    pc::WritableBinaryReferencePtr block;
    const Guid id = Tracked(Guid::CreateUnique());
    EXPECT_TRUE(pc::GetWritableBinaryData(size, block, &id));
    return block;
  }
};

TEST_F(SharedMemoryTest, PublishedBlockReachesItsConsumerOnceAndPrivately) {
  const Guid request = Guid::CreateUnique();
  pc::WritableBinaryReferencePtr block = NewBlock(1000);
  ASSERT_TRUE(block);
  std::memset(block->MapIntoCurrentProcess(), 0x5A, 1000);

  struct stat st;
  const int fd = ::shm_open(pc::SharedObjectName(block->GetIdentifier()).c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::getuid());

  // The name is this block's alone while it exists.
  pc::WritableBinaryReferencePtr twin;
  const Guid id = block->GetIdentifier();
  EXPECT_FALSE(pc::GetWritableBinaryData(10, twin, &id));

  ASSERT_TRUE(pc::PutCompletedBinaryData(request, block, false));
  pc::PublishedBinaryData published;
  ASSERT_TRUE(pc::TakePublishedBinaryData(request, published));
  EXPECT_FALSE(pc::TakePublishedBinaryData(request, published)) << "taken once";
  EXPECT_EQ(published.size, 1000u);
  EXPECT_EQ(published.object, id);
  std::string why;
  int32_t error = -1;
  EXPECT_FALSE(pc::OpenPublishedBinaryData(published.object.ToUTF8String(), 999, &error, &why)) << "size differs";
  EXPECT_NE(why.find("does not match"), std::string::npos) << why;
}

TEST_F(SharedMemoryTest, ConsumerMapsTheBytesAndUnlinksTheName) {
  const Guid request = Guid::CreateUnique();
  pc::WritableBinaryReferencePtr block = NewBlock(4096);
  ASSERT_TRUE(block);
  auto* bytes = static_cast<uint8_t*>(block->MapIntoCurrentProcess());
  for (int i = 0; i < 4096; ++i) bytes[i] = uint8_t(i * 7);
  ASSERT_TRUE(pc::PutCompletedBinaryData(request, block, false));
  block.reset();  // a published block outlives its producer's reference

  pc::PublishedBinaryData published;
  ASSERT_TRUE(pc::TakePublishedBinaryData(request, published));
  std::string why;
  int32_t error = -1;
  pc::BinaryReferencePtr received = pc::OpenPublishedBinaryData(published.object.ToUTF8String(), 4096, &error, &why);
  ASSERT_TRUE(received) << why;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(received->Size(), 4096u);
  const auto* in = static_cast<const uint8_t*>(received->MapIntoCurrentProcess());
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(in[i], uint8_t(i * 7)) << i;
  EXPECT_FALSE(pc::OpenPublishedBinaryData(published.object.ToUTF8String(), 4096, &error, &why)) << "opened once";
}

TEST_F(SharedMemoryTest, GenerationErrorReachesTheConsumerAsItsCode) {
  const Guid request = Tracked(Guid::CreateUnique());
  ASSERT_TRUE(pc::PutBinaryDataGenerationError(request, 17));
  pc::PublishedBinaryData published;
  ASSERT_TRUE(pc::TakePublishedBinaryData(request, published));
  int32_t error = 0;
  std::string why;
  EXPECT_FALSE(pc::OpenPublishedBinaryData(published.object.ToUTF8String(), 0, &error, &why));
  EXPECT_EQ(error, 17) << why;
}

TEST_F(SharedMemoryTest, RefusalsBeforeAnythingIsMadeOrMapped) {
  pc::WritableBinaryReferencePtr block;
  EXPECT_FALSE(pc::GetWritableBinaryData(pc::kMaxBinaryDataBytes + 1, block));
  EXPECT_FALSE(block);
  struct Row {
    const char* what;
    std::string text;
  } rows[] = {
      {"a path", "../../../etc/passwd"},
      {"a GUID with a path after it", "01234567-89AB-CDEF-0123-456789ABCDEF/../x"},
      {"a GUID with a prefix", "/01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"no dashes", "0123456789ABCDEF0123456789ABCDEF"},
      {"empty", ""},
  };
  for (const Row& r : rows) {
    std::string why;
    int32_t error = -1;
    EXPECT_FALSE(pc::OpenPublishedBinaryData(r.text, 16, &error, &why)) << r.what;
    EXPECT_EQ(why, "not a block identifier") << r.what;
    EXPECT_EQ(error, 0) << r.what;
  }
  // A well-formed identifier of nothing, and a size over the cap.
  std::string why;
  EXPECT_FALSE(pc::OpenPublishedBinaryData(Guid::CreateUnique().ToUTF8String(), 16, nullptr, &why));
  EXPECT_FALSE(
      pc::OpenPublishedBinaryData(Guid::CreateUnique().ToUTF8String(), pc::kMaxBinaryDataBytes + 1, nullptr, &why));
}

TEST_F(SharedMemoryTest, ObjectOfAnotherModeOrWithoutHeaderIsRefusedAndRemoved) {
  struct Row {
    const char* what;
    mode_t mode;
    bool header;
  } rows[] = {{"readable by the group", 0640, true}, {"no block header", 0600, false}};
  for (const Row& r : rows) {
    const Guid id = Tracked(Guid::CreateUnique());
    const std::string name = pc::SharedObjectName(id);
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, r.mode);
    ASSERT_EQ(::ftruncate(fd, 64 + 16), 0);
    if (r.header) {
      uint32_t words[2] = {0x44425856, 2};
      uint64_t size = 16;
      ASSERT_EQ(::pwrite(fd, words, 8, 0), 8);
      ASSERT_EQ(::pwrite(fd, &size, 8, 16), 8);
    }
    ::close(fd);
    std::string why;
    EXPECT_FALSE(pc::OpenPublishedBinaryData(id.ToUTF8String(), 16, nullptr, &why)) << r.what;
    EXPECT_FALSE(why.empty()) << r.what;
    EXPECT_LT(::shm_open(name.c_str(), O_RDONLY, 0), 0) << r.what << ": the name was removed";
  }
}

TEST_F(SharedMemoryTest, ProducerRemovesWhatNoConsumerTookAtShutdown) {
  pc::WritableBinaryReferencePtr kept = NewBlock(64), dropped = NewBlock(64);
  ASSERT_TRUE(kept && dropped);
  const std::string droppedName = pc::SharedObjectName(dropped->GetIdentifier());
  const std::string keptName = pc::SharedObjectName(kept->GetIdentifier());
  dropped.reset();  // never published: gone with its last holder
  EXPECT_EQ(LeftBlocks().count(droppedName), 0u);
  ASSERT_TRUE(pc::PutCompletedBinaryData(Guid::CreateUnique(), kept, false));
  kept.reset();
  EXPECT_EQ(LeftBlocks().count(keptName), 1u) << "kept for its consumer";
  pc::UninitializeClient();
  EXPECT_TRUE(LeftBlocks().empty());
}

// A pool's object goes back to its producer only once the consumer's last
// block of it has gone, and the next result written into it is what the
// consumer then reads; no name is left behind.
TEST_F(SharedMemoryTest, PooledObjectIsWrittenAgainOnlyOnceGivenBack) {
  constexpr uint64_t kSize = 3 * 4096;
  auto pool = std::make_unique<pc::BinaryDataPool>();
  auto receiver = std::make_unique<pc::BinaryDataReceiver>();
  // Writes `fill` into a pool block for a new request, publishes it and
  // opens it on the consumer's side.
  auto produce = [&](uint8_t fill, pc::PublishedBinaryData& published) {
    const Guid request = Tracked(Guid::CreateUnique());
    pc::WritableBinaryReferencePtr block;
    EXPECT_TRUE(pool->GetWritableBinaryData(kSize, request, block));
    if (!block) return pc::BinaryReferencePtr();
    std::memset(block->MapIntoCurrentProcess(), fill, kSize);
    EXPECT_TRUE(pc::PutCompletedBinaryData(request, block, false));
    block.reset();
    EXPECT_TRUE(pc::TakePublishedBinaryData(request, published));
    std::string why;
    pc::BinaryReferencePtr in =
        receiver->Open(published.object.ToUTF8String(), kSize, published.reusable, nullptr, &why);
    EXPECT_TRUE(in) << why;
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + pc::SharedObjectName(published.object))) << "name unlinked";
    return in;
  };
  auto bytesOf = [&](const pc::BinaryReferencePtr& b) {
    const auto* p = static_cast<const uint8_t*>(b->MapIntoCurrentProcess());
    return std::set<uint8_t>(p, p + kSize);
  };

  pc::PublishedBinaryData first, second, third;
  pc::BinaryReferencePtr a = produce(1, first);
  ASSERT_TRUE(a && first.reusable);
  EXPECT_TRUE(receiver->TakeReturned().empty()) << "held";
  pc::BinaryReferencePtr b = produce(2, second);
  ASSERT_TRUE(b);
  EXPECT_NE(second.object, first.object) << "a held object is not written again";
  EXPECT_EQ(bytesOf(a), std::set<uint8_t>{1});

  // Named again while its block is held: refused, and the block keeps its bytes.
  std::string why;
  EXPECT_FALSE(receiver->Open(first.object.ToUTF8String(), kSize, true, nullptr, &why));
  EXPECT_NE(why.find("held"), std::string::npos) << why;
  EXPECT_EQ(bytesOf(a), std::set<uint8_t>{1});

  a.reset();
  const std::vector<Guid> returned = receiver->TakeReturned();
  ASSERT_EQ(returned, std::vector<Guid>{first.object});
  for (const Guid& g : returned) pool->Return(g);
  pc::BinaryReferencePtr c = produce(3, third);
  ASSERT_TRUE(c);
  EXPECT_EQ(third.object, first.object) << "the object given back is written again";
  EXPECT_EQ(bytesOf(c), std::set<uint8_t>{3});
  EXPECT_EQ(bytesOf(b), std::set<uint8_t>{2});

  // Past the pool's room, blocks are made as without a pool.
  std::vector<pc::BinaryReferencePtr> held{b, c};
  pc::PublishedBinaryData more;
  for (size_t i = 2; i < pc::BinaryDataPool::kMaxObjects; ++i) held.push_back(produce(uint8_t(10 + i), more));
  EXPECT_TRUE(more.reusable);
  held.push_back(produce(99, more));
  EXPECT_FALSE(more.reusable);
  EXPECT_EQ(bytesOf(held.back()), std::set<uint8_t>{99});

  held.clear();
  b.reset();
  c.reset();
  receiver.reset();
  pool.reset();
}

TEST_F(SharedMemoryTest, ReceiverAppliesTheConsumersChecksToKeptObjects) {
  pc::BinaryDataPool pool;
  pc::BinaryDataReceiver receiver;
  const Guid request = Tracked(Guid::CreateUnique());
  pc::WritableBinaryReferencePtr block;
  ASSERT_TRUE(pool.GetWritableBinaryData(256, request, block));
  ASSERT_TRUE(pc::PutCompletedBinaryData(request, block, false));
  block.reset();
  pc::PublishedBinaryData published;
  ASSERT_TRUE(pc::TakePublishedBinaryData(request, published));
  std::string why;
  EXPECT_FALSE(receiver.Open("../" + published.object.ToUTF8String(), 256, true, nullptr, &why));
  EXPECT_EQ(why, "not a block identifier");
  EXPECT_FALSE(receiver.Open(published.object.ToUTF8String(), 255, true, nullptr, &why)) << "size differs";
  EXPECT_TRUE(receiver.TakeReturned().empty());
  // The refused object's name is gone with it: nothing more to open.
  EXPECT_FALSE(receiver.Open(published.object.ToUTF8String(), 256, true, nullptr, &why));
}

// A frame consumer keeps a pool's object with its mapping and finds it
// again through the next request's forward; the producer writes it again
// only once it is handed back, even while the block that first wrote it
// has not gone; an object named again while the consumer still holds a
// block of it is refused. No name is left behind.
TEST_F(SharedMemoryTest, AKeptObjectIsReadWhereItIsAndWrittenAgainOnlyOnceHandedBack) {
  constexpr uint64_t kSize = 2 * 4096;
  auto pool = std::make_unique<pc::BinaryDataPool>(2);
  auto receiver = std::make_unique<pc::BinaryDataReceiver>();
  // The producer's blocks all stay until the end, as a renderer's may
  // outlive the consumer's reading.
  std::vector<pc::WritableBinaryReferencePtr> writers;
  // Writes `fill` into a block for a new request (an object given back
  // when there is one) and publishes it through a forward.
  auto publish = [&](uint8_t fill) {
    const Guid request = Tracked(Guid::CreateUnique());
    pc::WritableBinaryReferencePtr writing;
    if (!pool->GetReturnedBinaryData(kSize, writing)) {
      EXPECT_TRUE(pool->GetWritableBinaryData(kSize, Tracked(Guid::CreateUnique()), writing, SIZE_MAX));
    }
    if (writing) {
      std::memset(writing->MapIntoCurrentProcess(), fill, kSize);
      EXPECT_TRUE(pc::PutCompletedBinaryData(request, writing, false));
      writers.push_back(writing);
    }
    return request;
  };
  struct Read {
    pc::BinaryReferencePtr block;
    bool kept = false;
    std::string why;
  };
  auto open = [&](const Guid& request) {
    Read r;
    r.block = receiver->OpenCompleted(request, &r.kept, nullptr, &r.why);
    return r;
  };
  auto bytesOf = [&](const pc::BinaryReferencePtr& b) {
    const auto* p = static_cast<const uint8_t*>(b->MapIntoCurrentProcess());
    return std::set<uint8_t>(p, p + kSize);
  };

  const Guid r1 = publish(1);
  Read a = open(r1);
  ASSERT_TRUE(a.block) << a.why;
  EXPECT_TRUE(a.kept);
  EXPECT_EQ(bytesOf(a.block), std::set<uint8_t>{1});
  const void* where = a.block->MapIntoCurrentProcess();
  EXPECT_TRUE(LeftBlocks().empty()) << "the forward and the object lose their names once opened";
  a.block.reset();
  // Handed back while the producer's first block of it still lives.
  ASSERT_TRUE(pc::ReturnPublishedBinaryData(r1));
  EXPECT_FALSE(pc::ReturnPublishedBinaryData(r1)) << "once";
  const Guid r2 = publish(2);
  Read b = open(r2);
  ASSERT_TRUE(b.block) << b.why;
  EXPECT_TRUE(b.kept);
  EXPECT_EQ(b.block->MapIntoCurrentProcess(), where) << "read where it was kept";
  EXPECT_EQ(bytesOf(b.block), std::set<uint8_t>{2});

  // Not handed back: the next block is another object, and this one keeps its bytes.
  const Guid r3 = publish(3);
  Read c = open(r3);
  ASSERT_TRUE(c.block) << c.why;
  EXPECT_NE(c.block->MapIntoCurrentProcess(), where);
  EXPECT_EQ(bytesOf(b.block), std::set<uint8_t>{2});

  // A producer that names a held object again is refused; the block keeps its bytes.
  ASSERT_TRUE(pc::ReturnPublishedBinaryData(r2));
  const Guid r4 = publish(4);
  Read d = open(r4);
  EXPECT_FALSE(d.block);
  EXPECT_NE(d.why.find("held"), std::string::npos) << d.why;
  EXPECT_EQ(bytesOf(b.block), std::set<uint8_t>{4}) << "shared: the producer's own fault shows, nothing else";

  // Past the pool's room, a block is one of its own: not kept, nothing to hand back.
  pc::WritableBinaryReferencePtr extra;
  ASSERT_TRUE(pool->GetWritableBinaryData(kSize, Tracked(Guid::CreateUnique()), extra, SIZE_MAX));
  const Guid r5 = Tracked(Guid::CreateUnique());
  ASSERT_TRUE(pc::PutCompletedBinaryData(r5, extra, false));
  Read e = open(r5);
  ASSERT_TRUE(e.block) << e.why;
  EXPECT_FALSE(e.kept);
  EXPECT_FALSE(pc::ReturnPublishedBinaryData(Guid::CreateUnique())) << "an unknown request";

  a = b = c = d = e = Read();
  extra.reset();
  writers.clear();
  receiver.reset();
  pool.reset();
}

namespace {

// Reads everything a child process writes to `fd` until it closes it.
std::string ReadAll(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(n));
  return out;
}

// What a consumer finds for `request` by the request alone: the payload
// size and whether every byte is `fill`, or the generation error.
std::string Describe(const Guid& request, uint8_t fill) {
  int32_t error = 0;
  std::string why;
  pc::BinaryReferencePtr block = pc::OpenCompletedBinaryData(request, &error, &why);
  if (!block) return "error " + std::to_string(error) + ";";
  const auto* p = static_cast<const uint8_t*>(block->MapIntoCurrentProcess());
  bool same = true;
  for (uint64_t i = 0; i < block->Size(); ++i) same = same && p[i] == fill;
  return std::to_string(block->Size()) + (same ? " filled;" : " wrong bytes;");
}

}  // namespace

// A consumer in another process, forked before anything was published (so
// it holds no record of it), finds each result by its request GUID: a block
// named from the request, a block made under another name through its
// forward, and a generation error. Every name it opened is gone after.
TEST_F(SharedMemoryTest, AnotherProcessFindsEachResultByItsRequestAlone) {
  const Guid named = Tracked(Guid::CreateUnique()), forwarded = Tracked(Guid::CreateUnique()),
             failed = Tracked(Guid::CreateUnique());
  int go[2], result[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    ::close(result[0]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    const std::string text = Describe(named, 0x11) + Describe(forwarded, 0x22) + Describe(failed, 0);
    const bool written = ::write(result[1], text.data(), text.size()) == ssize_t(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(go[0]);
  ::close(result[1]);

  pc::WritableBinaryReferencePtr a, b;
  ASSERT_TRUE(pc::GetWritableBinaryData(3000, a, &named));
  std::memset(a->MapIntoCurrentProcess(), 0x11, 3000);
  ASSERT_TRUE(pc::PutCompletedBinaryData(named, a, false));
  b = NewBlock(5000);
  std::memset(b->MapIntoCurrentProcess(), 0x22, 5000);
  ASSERT_TRUE(pc::PutCompletedBinaryData(forwarded, b, false));
  const std::string target = pc::SharedObjectName(b->GetIdentifier());
  a.reset();
  b.reset();
  ASSERT_TRUE(pc::PutBinaryDataGenerationError(failed, -6));
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  const std::string text = ReadAll(result[0]);
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "3000 filled;5000 filled;error -6;");
  EXPECT_TRUE(LeftBlocks().empty()) << "the consumer unlinked every name it opened";
  EXPECT_FALSE(std::filesystem::exists("/dev/shm" + target)) << "the forward's target too";
}

// Taken in this process, a result goes by its object's name: the forward
// has served and is removed.
TEST_F(SharedMemoryTest, ForwardGoesWhenTheRecordIsTakenHere) {
  const Guid request = Tracked(Guid::CreateUnique());
  pc::WritableBinaryReferencePtr block = NewBlock(128);
  ASSERT_TRUE(pc::PutCompletedBinaryData(request, block, false));
  EXPECT_EQ(LeftBlocks().count(pc::SharedObjectName(request)), 1u);
  pc::PublishedBinaryData published;
  ASSERT_TRUE(pc::TakePublishedBinaryData(request, published));
  EXPECT_EQ(LeftBlocks().count(pc::SharedObjectName(request)), 0u);
  EXPECT_TRUE(pc::OpenPublishedBinaryData(published.object.ToUTF8String(), 128, nullptr, nullptr));
}

// Objects named from a request that are not a sound result: each is
// refused with a reason and no error code, and its name is removed.
TEST_F(SharedMemoryTest, HostileObjectsUnderARequestNameAreRefused) {
  constexpr uint32_t kMagic = 0x44425856, kWriting = 1, kComplete = 2, kForward = 4;
  // Makes an object of `room` payload bytes with the given header words.
  auto make = [](const Guid& id, mode_t mode, uint32_t magic, uint32_t state, uint64_t payload, uint64_t room,
                 const Guid* target) {
    const int fd = ::shm_open(pc::SharedObjectName(id).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    bool ok = ::ftruncate(fd, off_t(64 + room)) == 0;
    const uint32_t words[2] = {magic, state};
    ok = ok && ::pwrite(fd, words, 8, 0) == 8 && ::pwrite(fd, &payload, 8, 16) == 8;
    if (target) ok = ok && ::pwrite(fd, target, 16, 24) == 16;
    ::close(fd);
    return ok;
  };
  struct Row {
    const char* what;
    mode_t mode;
    uint32_t magic, state;
    uint64_t payload, room;
    // For a forward: what its target is.
    enum { kNone, kMissing, kSound, kForwardAgain, kOversized } target;
    const char* reason;
  } rows[] = {
      {"readable by the group", 0640, kMagic, kComplete, 16, 16, Row::kNone, "private"},
      {"no block header", 0600, 0, kComplete, 16, 16, Row::kNone, "no block header"},
      {"not complete", 0600, kMagic, kWriting, 16, 16, Row::kNone, "not complete"},
      {"a payload beyond the object", 0600, kMagic, kComplete, 1 << 20, 16, Row::kNone, "does not fit"},
      {"a forward to nothing", 0600, kMagic, kForward, 0, 0, Row::kMissing, "No such file"},
      {"a forward to a forward", 0600, kMagic, kForward, 0, 0, Row::kForwardAgain, "a forward where"},
      {"a forward to a payload beyond its object", 0600, kMagic, kForward, 0, 0, Row::kOversized, "does not fit"},
      {"a forward readable by the group", 0640, kMagic, kForward, 0, 0, Row::kSound, "private"},
  };
  for (const Row& r : rows) {
    const Guid request = Tracked(Guid::CreateUnique()), target = Tracked(Guid::CreateUnique());
    bool made = true;
    if (r.target == Row::kSound) made = make(target, 0600, kMagic, kComplete, 16, 16, nullptr);
    if (r.target == Row::kOversized) made = make(target, 0600, kMagic, kComplete, 4096, 16, nullptr);
    if (r.target == Row::kForwardAgain) made = make(target, 0600, kMagic, kForward, 0, 0, &request);
    ASSERT_TRUE(made) << r.what;
    ASSERT_TRUE(make(request, r.mode, r.magic, r.state, r.payload, r.room, r.target ? &target : nullptr)) << r.what;
    int32_t error = -1;
    std::string why;
    EXPECT_FALSE(pc::OpenCompletedBinaryData(request, &error, &why)) << r.what;
    EXPECT_EQ(error, 0) << r.what;
    EXPECT_NE(why.find(r.reason), std::string::npos) << r.what << ": " << why;
    EXPECT_EQ(LeftBlocks().count(pc::SharedObjectName(request)), 0u) << r.what;
    if (r.target == Row::kSound) ::shm_unlink(pc::SharedObjectName(target).c_str());  // never reached
  }
  // Another user's object is refused and left alone (only its owner may
  // remove it); making one needs the right to give it away.
  if (::geteuid() == 0) {
    const Guid request = Guid::CreateUnique();
    ASSERT_TRUE(make(request, 0600, kMagic, kComplete, 16, 16, nullptr));
    const std::string name = pc::SharedObjectName(request);
    ASSERT_EQ(::chown(("/dev/shm" + name).c_str(), 65534, 65534), 0);
    std::string why;
    EXPECT_FALSE(pc::OpenCompletedBinaryData(request, nullptr, &why));
    EXPECT_NE(why.find("private"), std::string::npos) << why;
    ::shm_unlink(name.c_str());
  }
}
