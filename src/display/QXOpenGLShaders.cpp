/*
 * Holds the GLSL fragment programs that draw video frames, the colour matrices they use, and the
 * code that feeds them their uniforms. GetShaderSource hands out the text to compile; the
 * resulting program object is given to SetProgram, which looks up the uniform locations.
 * SetShaderTextureParams then only records the geometry and colour format of a frame, and
 * UseProgram binds the program and uploads everything recorded. The uniform setters act on
 * whichever program is bound, so they are of use only after glUseProgram.
 */
#include "display/QXOpenGLShaders.h"

#include <string>
#include <vector>

namespace Vistarix {

// Keyed by program object and shared by the OGLProgramState objects of one thread. Each thread has
// its own map, so a program registered by SetProgram on one thread has no entry on another, and
// UseProgram there skips validation.
thread_local std::map<GLuint, bool> OGLProgramState::mFragmentShaderNeedsValidation;

namespace {

// Looked up ahead of time by SetProgram. Names missing here, such as the chroma samplers, still
// work: GetCachedUniformLocation asks for them at first use.
const char* const kUniformNames[] = {"rgbScale",     "rgbOffset",      "srcAlpha",
                                     "lookuptable",  "videoTexture",   "inverseTextureStep",
                                     "textureStep",  "normalizedSize", "inverseNormalizedSize",
                                     "dstPixelSize", "stdR",           "stdG",
                                     "stdB",         "stdBias"};

// Declarations every program carries, and the look-up tail of programs 1 to 8.
#define VX_COMMON                                                       \
  "uniform sampler2D videoTexture;\n"                                   \
  "uniform sampler3D lookuptable;\n"                                    \
  "uniform float rgbScale;\n"                                           \
  "uniform float rgbOffset;\n"                                          \
  "uniform float srcAlpha;\n"                                           \
  "uniform vec2 inverseTextureStep;\n"                                  \
  "uniform vec2 textureStep;\n"                                         \
  "uniform vec2 normalizedSize;\n"                                      \
  "uniform vec2 inverseNormalizedSize;\n"                               \
  "uniform vec2 dstPixelSize;\n"                                        \
  "uniform vec3 stdR;\n"                                                \
  "uniform vec3 stdG;\n"                                                \
  "uniform vec3 stdB;\n"                                                \
  "uniform vec3 stdBias;\n"                                             \
  "#ifdef VX_WITHOUT_LOOK\n"                                            \
  "vec4 applyLook(vec3 c, float a) { return vec4(c, a) * srcAlpha; }\n" \
  "#else\n"                                                             \
  "vec4 applyLook(vec3 c, float a) {\n"                                 \
  "  vec3 l = texture3D(lookuptable, c * rgbScale + rgbOffset).rgb;\n"  \
  "  return vec4(l, a) * srcAlpha;\n"                                   \
  "}\n"                                                                 \
  "#endif\n"                                                            \
  "vec3 yuv2rgb(vec3 yuv) {\n"                                          \
  "  yuv += stdBias;\n"                                                 \
  "  return vec3(dot(stdR, yuv), dot(stdG, yuv), dot(stdB, yuv));\n"    \
  "}\n"

// Despite its name, inverseTextureStep carries the texture size in texels and textureStep its
// reciprocal, as SetUpShaderTextureSizeParams sets them. In a texture 1920 wide, a normalized x of
// 0.5 becomes texel coordinate 960, and multiplying by 1/1920 turns it back.
#define VX_RECT                                                                            \
  "vec2 ConvertNormalizedToRECTCoordinates(vec2 st) { return st * inverseTextureStep; }\n" \
  "vec2 ConvertRECTToNormalizedCoordinates(vec2 xy) { return xy * textureStep; }\n"        \
  "vec4 myTexture2DRect(sampler2D s, vec2 xy) { return texture2D(s, ConvertRECTToNormalizedCoordinates(xy)); }\n"

// Packed 4:2:2 in a luminance-alpha texture, one texel a pixel: reads the
// pixel pair around x and the next pair (held at the row's last pair), then
// `yuvLine` picks Y', Cb and Cr for the byte order.
#define VX_422_SAMPLER(yuvLine)                                                       \
  "vec3 uyvy32_texture_sampler(vec2 st) {\n"                                          \
  "  vec2 xy = ConvertNormalizedToRECTCoordinates(vec2(st.x, 1.0 - st.y));\n"         \
  "  float tw = inverseTextureStep.x;\n"                                              \
  "  float blend = fract(xy.x * 0.5);\n"                                              \
  "  float x0 = floor(xy.x * 0.5) * 2.0 + 0.5;\n"                                     \
  "  vec4 t0 = myTexture2DRect(videoTexture, vec2(min(x0, tw - 1.5), xy.y));\n"       \
  "  vec4 t1 = myTexture2DRect(videoTexture, vec2(min(x0 + 1.0, tw - 0.5), xy.y));\n" \
  "  vec4 t2 = myTexture2DRect(videoTexture, vec2(min(x0 + 2.0, tw - 1.5), xy.y));\n" \
  "  vec4 t3 = myTexture2DRect(videoTexture, vec2(min(x0 + 3.0, tw - 0.5), xy.y));\n" \
  "  " yuvLine                                                                        \
  "  return yuv2rgb(yuv);\n"                                                          \
  "}\n"                                                                               \
  "void main() { gl_FragColor = applyLook(uyvy32_texture_sampler(gl_TexCoord[0].xy), 1.0); }\n"

// The position in this array is the program index, so entries must not be reordered alone. Program
// 0 leaves out VX_COMMON and thus has neither look nor opacity. The 4:2:2 and 4:2:0 programs flip
// y themselves, the others sample the coordinates as given. The field chroma program picks its
// chroma by luma row: at the centre of row 3, 3.5 * 0.5 = 1.75, whose fraction doubled is 1.5,
// floored to 1, so the row is odd and reads the alternate field textures.
const char* const kSources[kShaderCount] = {
    // 0: plain copy of an RGBA texture.
    "uniform sampler2D videoTexture;\n"
    "void main() { gl_FragColor = texture2D(videoTexture, gl_TexCoord[0].xy); }\n",

    "/*BGRA to BGRA*/\n" VX_COMMON
    "void main() {\n"
    "  vec4 t = texture2D(videoTexture, gl_TexCoord[0].xy);\n"
    "  gl_FragColor = applyLook(t.rgb, t.a);\n"
    "}\n",

    "/*ARGB to BGRA*/\n" VX_COMMON
    "void main() {\n"
    "  vec4 t = texture2D(videoTexture, gl_TexCoord[0].xy);\n"
    "  gl_FragColor = applyLook(vec3(t.g, t.r, t.a), t.b);\n"
    "}\n",

    "/*VUYA to BGRA*/\n" VX_COMMON
    "vec3 vuya_texture_sampler(vec4 t) { return yuv2rgb(t.rgb); }\n"
    "void main() {\n"
    "  vec4 t = texture2D(videoTexture, gl_TexCoord[0].xy);\n"
    "  gl_FragColor = applyLook(vuya_texture_sampler(t), t.a);\n"
    "}\n",

    "/*VUYX to BGRA*/\n" VX_COMMON
    "vec3 vuya_texture_sampler(vec4 t) { return yuv2rgb(t.rgb); }\n"
    "void main() {\n"
    "  vec4 t = texture2D(videoTexture, gl_TexCoord[0].xy);\n"
    "  gl_FragColor = applyLook(vuya_texture_sampler(t), 1.0);\n"
    "}\n",

    "/*UYVY to BGRA*/\n" VX_COMMON VX_RECT VX_422_SAMPLER(
        "vec3 yuv = vec3(mix(t0.a, t1.a, blend), mix(t0.r, t2.r, blend), mix(t1.r, t3.r, blend));\n"),

    "/*YUYV to BGRA*/\n" VX_COMMON VX_RECT VX_422_SAMPLER(
        "vec3 yuv = vec3(mix(t0.r, t1.r, blend), mix(t0.a, t2.a, blend), mix(t1.a, t3.a, blend));\n"),

    "/*YUV 420 field chroma to BGRA*/\n" VX_COMMON
    "uniform sampler2D uTexture;\n"
    "uniform sampler2D vTexture;\n"
    "uniform sampler2D uAltFieldTexture;\n"
    "uniform sampler2D vAltFieldTexture;\n"
    "void main() {\n"
    "  vec2 st = vec2(gl_TexCoord[0].x, 1.0 - gl_TexCoord[0].y);\n"
    "  bool odd = floor(fract(st.y * inverseTextureStep.y * 0.5) * 2.0) != 0.0;\n"
    "  float y = texture2D(videoTexture, st).r;\n"
    "  float u = odd ? texture2D(uAltFieldTexture, st).r : texture2D(uTexture, st).r;\n"
    "  float v = odd ? texture2D(vAltFieldTexture, st).r : texture2D(vTexture, st).r;\n"
    "  vec3 c = clamp(yuv2rgb(vec3(y, u, v)), 0.0, 1.0);\n"
    "  gl_FragColor = applyLook(c, 1.0);\n"
    "}\n",

    "/*YUV 420 to BGRA*/\n" VX_COMMON
    "uniform sampler2D uTexture;\n"
    "uniform sampler2D vTexture;\n"
    "void main() {\n"
    "  vec2 st = vec2(gl_TexCoord[0].x, 1.0 - gl_TexCoord[0].y);\n"
    "  vec3 yuv = vec3(texture2D(videoTexture, st).r, texture2D(uTexture, st).r, texture2D(vTexture, st).r);\n"
    "  vec3 c = clamp(yuv2rgb(yuv), 0.0, 1.0);\n"
    "  gl_FragColor = applyLook(c, 1.0);\n"
    "}\n",
};

// The matrices as the colour looks were made with (full range keeps the
// video-range chroma coefficients scaled by 0.875).
const QXColorMatrix kMatrices[4] = {
    // BT.601 video range
    {{1.1643835f, 0.0f, 1.5960274f},
     {1.1643835f, -0.39176172f, -0.81296873f},
     {1.1643835f, 2.0172305f, 0.0f},
     {-0.0625f, -0.5f, -0.5f}},
    // BT.601 full range
    {{1.0f, 0.0f, 1.3965235f}, {1.0f, -0.34279296f, -0.71134764f}, {1.0f, 1.7650781f, 0.0f}, {0.0f, -0.5f, -0.5f}},
    // BT.709 video range
    {{1.1643835f, 0.0f, 1.7927411f},
     {1.1643835f, -0.21324861f, -0.53290933f},
     {1.1643835f, 2.1124017f, 0.0f},
     {-0.0625f, -0.5f, -0.5f}},
    // BT.709 full range
    {{1.0f, 0.0f, 1.5686485f}, {1.0f, -0.18659253f, -0.46629566f}, {1.0f, 1.8483516f, 0.0f}, {0.0f, -0.5f, -0.5f}},
};

}  // namespace

// Returns null for an index out of range. Otherwise the pointer stays valid until program exit and
// must not be freed.
const char* GetShaderSource(int index, bool withLook) {
  if (index < 0 || index >= kShaderCount) return nullptr;
  if (withLook) return kSources[index];
  // The same program with the look left out: the define goes after the
  // program's first line (its identifying comment).
  static const std::vector<std::string> withoutLook = [] {
    // Runs once, at the first request for a program without the look. The vector is not changed
    // afterwards, which keeps the c_str() pointers handed out below valid.
    std::vector<std::string> sources;
    for (const char* source : kSources) {
      std::string text = source;
      // The define must stand on a line of its own and ahead of the #ifdef in VX_COMMON, so each
      // source that uses VX_COMMON needs a newline before it. In program 0 it lands after the
      // sampler declaration and changes nothing, as that program never tests it.
      text.insert(text.find('\n') + 1, "#define VX_WITHOUT_LOOK 1\n");
      sources.push_back(text);
    }
    return sources;
  }();
  return withoutLook[size_t(index)].c_str();
}

const QXColorMatrix& GetColorMatrix(bool bt709, bool fullRange) {
  return kMatrices[(bt709 ? 2 : 0) + (fullRange ? 1 : 0)];
}

void OGLProgramState::SetProgram(GLuint p) {
  program = p;
  // Locations belong to one linked program, so those of the previous program must go, even when p
  // is 0.
  mUniformLocations.clear();
  if (!p) return;
  // Needs a linked program and its context current. A uniform the GLSL compiler dropped gives -1,
  // which is cached too and makes the setters skip it.
  for (const char* name : kUniformNames) mUniformLocations[name] = glGetUniformLocation(p, name);
  // Set even if the number is already known, since GL may reuse the name of a deleted program for
  // a new one.
  mFragmentShaderNeedsValidation[p] = true;
}

GLint OGLProgramState::GetCachedUniformLocation(const char* name) {
  auto it = mUniformLocations.find(name);
  if (it != mUniformLocations.end()) return it->second;
  // Without a program the answer is -1. It is stored like any other, so an absent uniform is
  // queried only once until the next SetProgram.
  const GLint location = program ? glGetUniformLocation(program, name) : -1;
  mUniformLocations[name] = location;
  return location;
}

// Writes to the program currently bound, while the location comes from this object's own program,
// so the two must be the same. The other setters work alike.
void OGLProgramState::SetUniform1i(const char* name, GLint v) {
  const GLint l = GetCachedUniformLocation(name);
  if (l != -1) glUniform1i(l, v);
}
void OGLProgramState::SetUniform1f(const char* name, float v) {
  const GLint l = GetCachedUniformLocation(name);
  if (l != -1) glUniform1f(l, v);
}
void OGLProgramState::SetUniform2f(const char* name, float a, float b) {
  const GLint l = GetCachedUniformLocation(name);
  if (l != -1) glUniform2f(l, a, b);
}
void OGLProgramState::SetUniform3f(const char* name, float a, float b, float c) {
  const GLint l = GetCachedUniformLocation(name);
  if (l != -1) glUniform3f(l, a, b, c);
}

// Makes no GL call; the values take effect at the next UseProgram. All four sizes are later used
// as divisors and must not be zero.
void OGLProgramState::SetShaderTextureParams(float tw, float th, float fw, float fh, bool isBT709, bool isFullRange,
                                             bool isAltField, bool isPlanar) {
  textureWidth = tw;
  textureHeight = th;
  frameWidth = fw;
  frameHeight = fh;
  bt709 = isBT709;
  fullRange = isFullRange;
  altFieldChroma = isAltField;
  planar = isPlanar;
}

void OGLProgramState::SetUpShaderTextureBufferParams(bool isPlanar, bool isAltField) {
  SetUniform1i("videoTexture", 0);
  // Field chroma also needs the ordinary chroma planes for its even rows, so either flag assigns
  // units 1 and 2.
  if (isPlanar || isAltField) {
    SetUniform1i("uTexture", 1);
    SetUniform1i("vTexture", 2);
  }
  if (isAltField) {
    SetUniform1i("uAltFieldTexture", 3);
    SetUniform1i("vAltFieldTexture", 4);
  }
}

void OGLProgramState::SetUpShader3DInterpolation() {
  SetUniform1f("rgbScale", 0.875f);
  SetUniform1f("rgbOffset", 0.03125f);
  // Unit 5 follows the plane textures on units 0 to 4. A 3D sampler may not share a unit with a 2D
  // one in the same program.
  SetUniform1i("lookuptable", 5);
}

// For a 1920 wide frame in a 2048 wide texture, textureStep.x is 1/2048, normalizedSize.x about
// 1.067 and inverseNormalizedSize.x 0.9375.
void OGLProgramState::SetUpShaderTextureSizeParams(float tw, float th, float fw, float fh) {
  SetUniform2f("inverseTextureStep", tw, th);
  SetUniform2f("textureStep", 1.0f / tw, 1.0f / th);
  SetUniform2f("normalizedSize", tw / fw, th / fh);
  SetUniform2f("inverseNormalizedSize", fw / tw, fh / th);
}

void OGLProgramState::SetUpShaderUniformsForColorSpace(bool isBT709, bool isFullRange) {
  const QXColorMatrix& m = GetColorMatrix(isBT709, isFullRange);
  SetUniform3f("stdR", m.r[0], m.r[1], m.r[2]);
  SetUniform3f("stdG", m.g[0], m.g[1], m.g[2]);
  SetUniform3f("stdB", m.b[0], m.b[1], m.b[2]);
  SetUniform3f("stdBias", m.bias[0], m.bias[1], m.bias[2]);
}

// applyLook multiplies colour and alpha alike by this, as premultiplied blending expects: opaque
// white at opacity 0.5 leaves as 0.5 in all four channels.
void OGLProgramState::SetupTextureOpacity(float opacity) { SetUniform1f("srcAlpha", opacity); }

void OGLProgramState::UseProgram(float opacity) {
  glUseProgram(program);
  // With program 0 the call only unbinds, and there is nothing to upload to.
  if (!program) return;
  SetUpShaderTextureBufferParams(planar, altFieldChroma);
  SetUpShader3DInterpolation();
  SetUpShaderTextureSizeParams(textureWidth, textureHeight, frameWidth, frameHeight);
  SetUpShaderUniformsForColorSpace(bt709, fullRange);
  SetupTextureOpacity(opacity);
  // Validation judges the program against the current GL state, so it comes after the sampler
  // units are set; left at their default 0, the 2D and 3D samplers would clash.
  auto it = mFragmentShaderNeedsValidation.find(program);
  if (it != mFragmentShaderNeedsValidation.end() && it->second) {
    glValidateProgram(program);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_VALIDATE_STATUS, &status);
    // A failure does not stop the drawing. The flag stays set, so each later use validates again
    // until one passes, after which this cost is gone.
    it->second = status != GL_TRUE;
  }
}

}  // namespace Vistarix
