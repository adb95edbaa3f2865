#include "link/PublishedBlocks.h"

#include <map>
#include <mutex>
#include <vector>

#include "corvane/ProcessCoordination.h"

namespace Vistarix {
namespace {

using Guid = tovcore::utility::Guid;

struct Table {
  std::mutex mutex;
  std::map<Guid, std::vector<Guid>> requests;  // by session
};
Table& TheTable() {
  static auto* t = new Table;
  return *t;
}

}  // namespace

void PublishedBlocks::Record(const Guid& session, const Guid& request) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.requests[session].push_back(request);
}

void PublishedBlocks::ReleaseSession(const Guid& session) {
  std::vector<Guid> requests;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.requests.find(session);
    if (it == t.requests.end()) return;
    requests.swap(it->second);
    t.requests.erase(it);
  }
  for (const Guid& request : requests) {
    processcoordination::PublishedBinaryData record;
    // A block its consumer opened has lost its name already; this unlinks
    // only what nobody took.
    if (processcoordination::TakePublishedBinaryData(request, record))
      processcoordination::UnlinkBinaryData(record.object);
  }
}

size_t PublishedBlocks::CountForSession(const Guid& session) {
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  const auto it = t.requests.find(session);
  return it == t.requests.end() ? 0 : it->second.size();
}

}  // namespace Vistarix
