// What stands behind an encoder server: the encoder program or the scripted
// encoder. Internal to the stand-in. Implementations answer every
// asynchronous request once, later, on a link thread, and report to the
// server they were attached to (held weakly).
#pragma once
#include <boost/weak_ptr.hpp>

#include "corvane/EncoderLink.h"

namespace corvane {
namespace detail {

class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;

  // Called once by EncoderServer::Create.
  void Attach(const boost::weak_ptr<EncoderServer>& server) { mServer = server; }
  EncoderServerPtr Server() const { return mServer.lock(); }

  virtual int Version() const = 0;
  virtual void GetFormats(std::map<std::u16string, EncoderInfo>& formats) = 0;
  virtual void RequestPresets(const EncoderServer::PresetCallback& callback, const EncoderType& type) = 0;
  // `source` null: the group is asked for without a description.
  virtual void CreateGroup(const EncoderServer::GroupCallback& callback, const tovcore::filesupport::File& project,
                           const SourceInfo* source, PointProduct host) = 0;
  virtual void CreateItem(const EncoderGroup::OutputItemCallback& callback, int64_t group, const EncoderType& type,
                          const tovcore::filesupport::File& output) = 0;
  virtual void SetPreset(const tovcore::utility::Guid& item, const tovcore::utility::Guid& preset) = 0;
  virtual void SetPresetFile(const tovcore::utility::Guid& item, const tovcore::filesupport::File& file) = 0;
  virtual void SetRange(const tovcore::utility::Guid& item, uint32_t kind, const RationalTime& in,
                        const RationalTime& out) = 0;
  virtual void SetOutputOption(const tovcore::utility::Guid& item, uint32_t option) = 0;
  virtual void StartEncoding() = 0;
  virtual void QueryItemState(const tovcore::utility::Guid& item, const EncoderServer::ItemStateCallback& callback) = 0;
  virtual void CancelItem(const tovcore::utility::Guid& item) = 0;

 private:
  boost::weak_ptr<EncoderServer> mServer;
};
using EncoderBackendPtr = boost::shared_ptr<EncoderBackend>;

// The encoder program: starts it (waiting for it) and answers on a link
// thread with its server, or offline when it cannot be started.
void LinkEncoderProgram(const ZULServer::Callback& callback, const std::string& program);
// The scripted encoder of the test control, with the script's version.
EncoderBackendPtr MakeScriptedEncoder(int version);

}  // namespace detail
}  // namespace corvane
