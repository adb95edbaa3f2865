// The device description: the XML text that tells the host about the audio
// device, the build, and the graphics system.
#include <cstdio>
#include <stdexcept>

#include "base/SessionServices.h"
#include "display/QXOpenGLDevice.h"
#include "tovaudiodevice/AudioDevice.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace Vistarix {
namespace {

// Writes the value in decimal, so 10 becomes "&#10;". The longest 32-bit value takes 13 characters
// plus the terminator, which fits the buffer.
void AppendEntity(std::u16string& out, unsigned value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "&#%u;", value);
  for (const char* p = buf; *p; ++p) out += char16_t(*p);
}

// Answers false and leaves the output untouched for a character without a named entity, so the
// caller can go on to its own test for numeric escapes.
bool AppendNamedEntity(std::u16string& out, unsigned c) {
  switch (c) {
    case '"':
      out += u"&quot;";
      return true;
    case '&':
      out += u"&amp;";
      return true;
    case '\'':
      out += u"&apos;";
      return true;
    case '<':
      out += u"&lt;";
      return true;
    case '>':
      out += u"&gt;";
      return true;
    default:
      return false;
  }
}

// Escapes text of the engine's own (UTF-16): markup characters as named
// entities, control characters as numeric ones.
std::u16string EncodeTextForXml(const std::u16string& text) {
  std::u16string out;
  for (char16_t c : text) {
    if (AppendNamedEntity(out, c)) continue;
    // Other code units, including the halves of surrogate pairs, pass through as they are; "A&"
    // followed by a newline gives "A&amp;&#10;".
    if (c < 0x20)
      AppendEntity(out, c);
    else
      out += c;
  }
  return out;
}

// Writes the value as it stands, so the caller must escape it first.
void Element(tovcore::oUTF16StringStream& s, const char* name, const std::u16string& value) {
  s << "<" << name << ">" << value << "</" << name << ">"
    << "\n";
}

// Replaces glGetIntegerv when set; null means the real call. It is a plain pointer without a lock,
// so it must not change while another thread is querying.
void (*sIntegerQuery)(GLenum, GLint*) = nullptr;

void QueryIntegers(GLenum name, GLint* values) {
  if (sIntegerQuery)
    sIntegerQuery(name, values);
  else
    glGetIntegerv(name, values);
}

// The graphics configuration; answers whether the hardware suffices.
bool GetOGLConfiguration(tovcore::oUTF16StringStream& s) {
  const struct {
    GLenum e;
    const char* name;
  } strings[] = {{GL_VENDOR, "GL_VENDOR"},
                 {GL_RENDERER, "GL_RENDERER"},
                 {GL_VERSION, "GL_VERSION"},
                 {GL_EXTENSIONS, "GL_EXTENSIONS"},
                 {GL_SHADING_LANGUAGE_VERSION, "GL_SHADING_LANGUAGE_VERSION"}};
  // glGetString answers null for a name it cannot serve, and EncodeForXml turns null into empty
  // text, so the element is still written, just empty.
  for (const auto& e : strings) Element(s, e.name, EncodeForXml(reinterpret_cast<const char*>(glGetString(e.e))));
  const struct {
    GLenum e;
    const char* name;
  } integers[] = {{GL_MAX_TEXTURE_UNITS, "GL_MAX_TEXTURE_UNITS"},
                  {GL_RED_BITS, "GL_RED_BITS"},
                  {GL_GREEN_BITS, "GL_GREEN_BITS"},
                  {GL_BLUE_BITS, "GL_BLUE_BITS"},
                  {GL_ALPHA_BITS, "GL_ALPHA_BITS"},
                  {GL_DEPTH_BITS, "GL_DEPTH_BITS"},
                  {GL_STENCIL_BITS, "GL_STENCIL_BITS"},
                  {GL_ACCUM_RED_BITS, "GL_ACCUM_RED_BITS"},
                  {GL_ACCUM_GREEN_BITS, "GL_ACCUM_GREEN_BITS"},
                  {GL_ACCUM_BLUE_BITS, "GL_ACCUM_BLUE_BITS"},
                  {GL_ACCUM_ALPHA_BITS, "GL_ACCUM_ALPHA_BITS"}};
  for (const auto& e : integers) {
    // Zeroed first because a failing GL query leaves its output alone; an unsupported name then
    // reads 0 rather than stale memory.
    GLint v[2] = {0, 0};
    QueryIntegers(e.e, v);
    s << "<" << e.name << ">" << int(v[0]) << "</" << e.name << ">"
      << "\n";
  }
  GLint dims[2] = {0, 0};
  QueryIntegers(GL_MAX_VIEWPORT_DIMS, dims);
  s << "<GL_MAX_VIEWPORT_DIMS>" << int(dims[0]) << "," << int(dims[1]) << "</GL_MAX_VIEWPORT_DIMS>"
    << "\n";
  GLint maxTexture[2] = {0, 0}, max3D[2] = {0, 0};
  QueryIntegers(GL_MAX_TEXTURE_SIZE, maxTexture);
  QueryIntegers(GL_MAX_3D_TEXTURE_SIZE, max3D);
  s << "<GL_MAX_TEXTURE_SIZE>" << int(maxTexture[0]) << "</GL_MAX_TEXTURE_SIZE>"
    << "\n";
  s << "<GL_MAX_3D_TEXTURE_SIZE>" << int(max3D[0]) << "</GL_MAX_3D_TEXTURE_SIZE>"
    << "\n";
  // The 3D limit goes first and the 2D limit second; both are plain integers, so swapping them
  // would compile unnoticed.
  return QXOpenGLDevice::IsHardwareSufficient(max3D[0], maxTexture[0]);
}

}  // namespace

std::u16string EncodeForXml(const char* text) {
  std::u16string out;
  if (!text) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (AppendNamedEntity(out, *p)) continue;
    // Works byte by byte, with no decoding: the byte 0xE9 becomes "&#233;", and a multi-byte UTF-8
    // character becomes one entity per byte.
    if (*p < 0x20 || *p >= 0x80)
      AppendEntity(out, *p);
    else
      out += char16_t(*p);
  }
  return out;
}

void QXOpenGLDevice::SetIntegerQueryForTesting(IntegerQuery query) { sIntegerQuery = query; }

bool QXOpenGLDevice::DoOGLDisplayDescription(tovcore::oUTF16StringStream& stream) {
  return GetOGLConfiguration(stream);
}

void GetAudioDescription(tovcore::oUTF16StringStream& s) {
  tovaudiodevice::AudioDevicePtr device = tovaudiodevice::GetCurrentDevice();
  // Without a device only the name element is written; the channel, rate and block-size elements
  // are left out.
  if (!device) {
    s << "<AudioDeviceName>Not Available</AudioDeviceName>"
      << "\n";
    return;
  }
  // The device's name may hold any character: escape it like every other text.
  s << "<AudioDeviceName>" << EncodeTextForXml(tovcore::UTF8to16(device->GetName(0))) << "</AudioDeviceName>"
    << "\n";
  s << "<AudioDeviceNumberOfChannels>" << int(device->GetChannelCount(0)) << "</AudioDeviceNumberOfChannels>"
    << "\n";
  s << "<AudioDeviceSampleRate>" << float(device->GetSampleRate()) << "</AudioDeviceSampleRate>"
    << "\n";
  s << "<AudioDeviceIOBlockSize>" << int(device->GetIOBlockSize()) << "</AudioDeviceIOBlockSize>"
    << "\n";
}

// Opens the root element and leaves it open; EndGetDisplayDescription must close it after the
// other pieces are written.
void QXDevice::BeginGetDisplayDescription(tovcore::oUTF16StringStream& s) {
  s << "<configuration>"
    << "\n";
  GetAudioDescription(s);
  const std::u16string build = GetBuildNumber();
  s << "<Build>" << (build.empty() ? std::u16string(u"Uninitialized") : EncodeTextForXml(build)) << "</Build>"
    << "\n";
}

// Probes the graphics system with a temporary context, building the shaders once as a test. A
// failed build or an exception clears glsupported, which GetPlatformDescription reports, so the
// probe has to run before that call for its result to show.
void QXOpenGLDevice::SniffOpenGLDeviceAndGetDescription(tovcore::oUTF16StringStream& s) {
  try {
    os::GLContextPtr context = os::GLContext::Create();
    if (!context) return;
    if (!context->MakeCurrent()) return;
    VideoShaderStruct scratch;
    // Collected apart from the caller's stream, so an exception halfway through leaves no partial
    // elements in the description.
    tovcore::oUTF16StringStream configuration;
    bool ok = SetUpShaders(scratch);
    // Runs even after a failed set-up, and before ClearCurrent, because deleting GL objects needs
    // their context current.
    TearDownShaders(scratch);
    if (ok) GetOGLConfiguration(configuration);
    os::GLContext::ClearCurrent();
    if (!ok) {
      glsupported = false;
      return;
    }
    s << configuration.str();
  } catch (...) {
    os::GLContext::ClearCurrent();
    glsupported = false;
  }
}

void QXDevice::GetPlatformDescription(tovcore::oUTF16StringStream& s, bool, bool) {
  s << "<CoreImage>true</CoreImage>"
    << "\n";
  s << (glsupported ? "<OGLEnabled>true</OGLEnabled>" : "<OGLEnabled>false</OGLEnabled>") << "\n";
}

void QXDevice::EndGetDisplayDescription(tovcore::oUTF16StringStream& s) {
  s << "</configuration>"
    << "\n";
}

}  // namespace Vistarix
