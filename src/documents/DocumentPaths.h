// How a path or asset text in a document becomes a file: "/" and "\" both
// separate, a text that begins with "/" is absolute, any other is relative to
// the folder of the document it was read from, whose leading "../" climb that
// folder. A document read from memory has no folder: its relative paths are
// relative to the working directory, and so are those of a document opened by
// a relative path. An asset named by GUID is resolved by asking the host.
//
// Stateless; any thread.
#pragma once
#include <string>

#include <vistarix/VistaroTypes.h>

#include "tovcore/File.h"
#include "tovcore/Guid.h"

namespace Vistarix {

// "\" turned into "/", and each "../" collapsed together with the component
// before it. A "../" with nothing to climb (at the start, right after the
// root "/", or after another "..") stays, so the result never climbs above
// the first folder of the path; the collapse always ends.
std::u16string RemoveDoubleDotsFromPath(const std::u16string& path);
// The file that the relative text names in the document's folder; its
// leading "../" climb the folder ("../" later in the text are left alone).
tovcore::filesupport::File ConvertToFullPath(const std::u16string& relative,
                                             const tovcore::filesupport::File& document);
// An absolute text (first unit "/") collapsed, any other relative.
tovcore::filesupport::File Filepath2File(const std::u16string& path, const tovcore::filesupport::File& document);
// Asks the host for the asset's path (status 29 through the registration
// under `callback`, synchronously on this thread) and resolves the answer as
// Filepath2File does. The answer is read up to its first zero unit and never
// past the 4096 units of the buffer; no answer is the empty relative path.
tovcore::filesupport::File GUID2File(const tovcore::utility::Guid& asset, const tovcore::filesupport::File& document,
                                     const _QXGUID& callback);

// The size of the asset request buffer, in UTF-16 units (8192 bytes).
constexpr size_t kAssetPathUnits = 4096;

}  // namespace Vistarix
