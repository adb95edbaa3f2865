// Documents read on several host threads at once: every layer of every
// sequence gets a name of its own, and no reading waits for the sequence
// executor that all sequences share.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "documents/DocumentTestSupport.h"

namespace {

TEST(ConcurrentReading, LayerNamesStayUnique) {
  const std::string document = R"({"section": {"segments": [
      {"beginTime": 0, "duration": 1, "layerTree": "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23"},
      {"beginTime": 1, "duration": 1, "layerTree": "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23"}]},
      "layertree_map": {"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23": {"sublayers": [{}, {"sublayers": [{}]}]}}})";
  constexpr int kThreads = 4, kDocuments = 25;
  std::vector<std::vector<boost::shared_ptr<Vistarix::QXSequence>>> read(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDocuments; ++i) read[t].push_back(doctest::ReadText(document));
    });
  for (auto& t : threads) t.join();
  // The count that ends every layer-tree name is shared by all sequences.
  std::set<std::string> names;
  size_t layers = 0;
  for (const auto& list : read)
    for (const auto& sequence : list)
      for (const auto& layer : sequence->GetLayers()) {
        if (layer.first.find("-layerTree-") == std::string::npos) continue;
        ++layers;
        names.insert(layer.first.substr(layer.first.rfind('-')));
      }
  EXPECT_EQ(layers, size_t(kThreads * kDocuments * 8));  // two trees of four layers each
  EXPECT_EQ(names.size(), layers);
}

// A video in the first cache window fails to open at once (there is no
// media server), which leaves the window's pass with the clip's last
// reference. The reading must not wait for the shared executor to let it
// go: here that executor is held by another sequence's task until the
// reading has returned (or, if the reading waited, until a safety bound).
TEST(ConcurrentReading, AReadingDoesNotWaitForTheSharedExecutor) {
  const std::string document = R"({"cacheWindowMinusHint": 5, "cacheWindowPlusHint": 15, "section": {"segments": [
      {"beginTime": 0, "duration": 2, "layerTree": "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23"}]},
      "layertree_map": {"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23":
        {"contents": {"type": "video", "asset": "/nowhere/clip.mov"}}}})";
  const auto sequence = doctest::NewSequence(nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, readingDone = false, sawReadingDone = false;
  Vistarix::QXBaseSequence::CallOnExecutorAsync([&] {
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    sawReadingDone = changed.wait_for(lock, std::chrono::seconds(30), [&] { return readingDone; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  sequence->CreateSequenceFromMemory(document.c_str(), uint32_t(document.size()));
  {
    std::lock_guard<std::mutex> lock(mutex);
    readingDone = true;
  }
  changed.notify_all();
  doctest::DrainSequenceExecutor();
  EXPECT_TRUE(sawReadingDone);
  EXPECT_EQ(sequence->GetTrackCount(), 3u);  // the segment, its video and "root"
}

}  // namespace
