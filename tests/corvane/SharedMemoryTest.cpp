// Shared binary data on POSIX shared memory: made private to this user,
// named only from parsed GUIDs, checked when opened, and cleaned up.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
