// Unique GUIDs come from random bytes that each thread fetches from the
// kernel a block at a time: no two threads, and no forked child and its
// parent, hand out the same one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovcore/Guid.h"

using tovcore::utility::Guid;

TEST(GuidRandom, ThreadsNeverShareAGuid) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[size_t(t)].push_back(Guid::CreateUnique().ToUTF8String());
    });
  for (std::thread& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

TEST(GuidRandom, AForkedChildDoesNotRepeatItsParentsGuids) {
  // The parent's block is part used when it forks.
  const Guid before = Guid::CreateUnique();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string text = Guid::CreateUnique().ToUTF8String();
    const ssize_t n = write(fds[1], text.data(), text.size());
    _exit(n == ssize_t(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  char buffer[36];
  size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = read(fds[0], buffer + got, sizeof buffer - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, sizeof buffer);
  const std::string fromChild(buffer, sizeof buffer);
  const std::string next = Guid::CreateUnique().ToUTF8String();
  EXPECT_NE(fromChild, next);
  EXPECT_NE(fromChild, before.ToUTF8String());
}
