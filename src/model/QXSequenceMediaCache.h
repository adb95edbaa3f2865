// What a sequence and its tracks ask of their clip media cache: a registry
// of the media entries of the sequence's clip entries. The media folder,
// which sits above the model, implements it (QXClipMediaCache) and installs
// the factory through which every new sequence gets its cache; a program
// that links no media folder makes sequences without one.
//
// The factory slot is process-wide: any thread; its mutex is held only to
// copy the factory, which is called after it is let go. The thread contract
// of a cache is its implementation's.
#pragma once
#include <map>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "tovcore/Guid.h"

namespace Vistarix {

class ClipEntry;
struct MediaEntry;

class QXSequenceMediaCache {
 public:
  using Factory = boost::function<boost::shared_ptr<QXSequenceMediaCache>()>;

  virtual ~QXSequenceMediaCache() = default;

  // Stores the entry under the key, replacing one already there.
  virtual void AddEntry(const tovcore::utility::Guid& key, const boost::shared_ptr<MediaEntry>& entry) = 0;
  // Removes the key's entry (nothing when absent).
  virtual void RemoveEntry(const tovcore::utility::Guid& key) = 0;
  // Removes the key's entry only while it still serves `clipEntry`: another
  // registration under the same key is left alone. True when removed.
  virtual bool RemoveEntryFor(const tovcore::utility::Guid& key, const ClipEntry* clipEntry) = 0;
  virtual boost::shared_ptr<MediaEntry> GetEntry(const tovcore::utility::Guid& key) const = 0;
  // A copy of the registered entries, in key order.
  virtual std::map<tovcore::utility::Guid, boost::shared_ptr<MediaEntry>> GetEntries() const = 0;
  // Drops every notification the sequence's renderers registered; the
  // sequence calls it as it goes.
  virtual void UnregisterAllReadyNotifications() = 0;

  // Installs the factory of the caches of new sequences; an empty function
  // removes it. The media folder installs its own when the library loads.
  static void SetFactory(const Factory& factory);
  // A new cache from the installed factory, or empty when none is installed.
  static boost::shared_ptr<QXSequenceMediaCache> Create();
};

}  // namespace Vistarix
