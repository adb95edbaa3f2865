// The messages between the media link and the media server program
// (helpers/mediaserver), and the JSON forms of what they carry. The media
// server answers on the message layer; frames and audio travel as shared
// binary data (ProcessCoordination.h), named in the answers.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/RenderOptions.h"
#include "corvane/SourceInfo.h"
#include "tovcore/Guid.h"
#include "tovcore/JSONValue.h"

namespace corvane {
namespace mediaserverprotocol {

constexpr char kProgramName[] = "vistarix-mediaserver";

// [token] -> {"value": protocol version}
constexpr char kHello[] = "MediaServer.Hello";
// [path] -> {"value": {"source": id, "description": description}};
// error 1 (missing, not media) with a message.
constexpr char kOpenSource[] = "MediaServer.OpenSource";
// Notification [source].
constexpr char kCloseSource[] = "MediaServer.CloseSource";
// [source, video options] -> {"value": renderer id}
constexpr char kCreateVideoRenderer[] = "MediaServer.CreateVideoRenderer";
// [source, rate Hz, channel layout, start, request size] -> {"value": renderer id}
constexpr char kCreateAudioRenderer[] = "MediaServer.CreateAudioRenderer";
// [renderer, request GUID, time, objects given back] -> {"value": render answer};
// error: the render's status. The objects given back (GUID texts, at most
// kMaxReturnedObjects; the parameter may be left out) are those of the
// renderer's earlier reusable answers whose blocks the engine no longer
// holds (processcoordination::BinaryDataReceiver).
constexpr char kRender[] = "MediaServer.Render";
// Notification [renderer, request GUID].
constexpr char kCancel[] = "MediaServer.Cancel";
// Notification [renderer].
constexpr char kReleaseRenderer[] = "MediaServer.ReleaseRenderer";
// [source, start, end] -> {"value": XMP text}
constexpr char kRenderXMP[] = "MediaServer.RenderXMP";

constexpr int64_t kProtocolVersion = 2;

// Bounds a description read from the server must keep.
constexpr size_t kMaxChannels = 32;
constexpr size_t kMaxFormats = 32;
constexpr size_t kMaxTextBytes = 64 * 1024;
constexpr size_t kMaxReturnedObjects = 64;

tovcore::serialization::JSONValuePtr DescriptionToJSON(const SourceInfo& info);
// Raises tovcore::serialization::JSONReadError for a description out of
// the bounds above (sizes, rates, channel count, texts).
SourceInfo DescriptionFromJSON(const boost::any& value);

// A render's answer: the published block's object (GUID text, checked when
// it is opened), its payload size, and whether the engine may keep the
// object and give it back.
struct RenderAnswer {
  std::string object;
  uint64_t size = 0;
  bool reusable = false;
};
tovcore::serialization::JSONValuePtr RenderAnswerToJSON(const RenderAnswer& answer);
// Raises tovcore::serialization::JSONReadError for a malformed answer or a
// size over the shared-memory cap.
RenderAnswer RenderAnswerFromJSON(const boost::any& value);

// The objects given back with a render request.
tovcore::serialization::JSONValuePtr ReturnedObjectsToJSON(const std::vector<tovcore::utility::Guid>& objects);
// Raises tovcore::serialization::JSONReadError for more than
// kMaxReturnedObjects or an entry that is not a GUID.
std::vector<tovcore::utility::Guid> ReturnedObjectsFromJSON(const boost::any& value);

// The media server names every block it makes after a tag of eight bytes
// that the engine gives it at start-up: the block of a request is the
// object of the tag followed by the request's last eight bytes. When a
// media server has gone, its engine removes whatever is left under its tag
// (processcoordination::SharedObjectName's names, which nobody else makes).
using BlockTag = std::array<uint8_t, 8>;
BlockTag NewBlockTag();
// The line the engine writes after the start-up token: "BLOCKS " and the
// tag's 16 hexadecimal digits.
std::string BlockTagLine(const BlockTag& tag);
// False (and `tag` as it was) for anything but such a line.
bool ReadBlockTagLine(const std::string& line, BlockTag& tag);
tovcore::utility::Guid TaggedBlock(const BlockTag& tag, const tovcore::utility::Guid& request);
// The start of every shared-memory object name of the tag's blocks.
std::string TaggedBlockNamePrefix(const BlockTag& tag);
// Unlinks every object of this user whose name starts so; the number unlinked.
size_t RemoveTaggedBlocks(const BlockTag& tag);

// What a video renderer is asked for: formats, bounds, downsample, quality, field type.
tovcore::serialization::JSONValuePtr VideoOptionsToJSON(const VideoRenderOptions& options);
VideoRenderOptions VideoOptionsFromJSON(const boost::any& value);

}  // namespace mediaserverprotocol
}  // namespace corvane
