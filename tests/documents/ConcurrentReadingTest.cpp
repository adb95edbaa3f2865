// Documents read on several host threads at once: every layer of every
// sequence gets a name of its own.
#include <gtest/gtest.h>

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

}  // namespace
