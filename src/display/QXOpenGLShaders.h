// The colour-conversion fragment programs: nine GLSL 1.10 programs that turn
// a frame's stored pixel format into premultiplied RGBA, pass it through the
// output look (a 16 x 16 x 16 lookup texture on unit 5) and scale it by the
// layer opacity. The fixed pipeline supplies gl_TexCoord[0].
#pragma once
#include <map>
#include <string>

#include "display/QXGL.h"

namespace Vistarix {

// One program slot: the program, the sizes and flags its uniforms are set
// from, and a cache of uniform locations.
class OGLProgramState {
 public:
  float textureWidth = 0, textureHeight = 0, frameWidth = 0, frameHeight = 0;
  bool bt709 = false;
  bool fullRange = false;
  bool altFieldChroma = false;
  bool planar = false;
  std::map<std::string, GLint> mUniformLocations;
  GLuint program = 0;

  // Programs that have not yet passed glValidateProgram, one record a render
  // thread: program names belong to a context, and surfaces with render
  // threads of their own make and draw with programs at the same time.
  static thread_local std::map<GLuint, bool> mFragmentShaderNeedsValidation;

  void SetProgram(GLuint p);
  GLuint GetProgram() const { return program; }
  GLint GetCachedUniformLocation(const char* name);
  void SetUniform1i(const char* name, GLint v);
  void SetUniform1f(const char* name, float v);
  void SetUniform2f(const char* name, float a, float b);
  void SetUniform3f(const char* name, float a, float b, float c);
  void SetShaderTextureParams(float tw, float th, float fw, float fh, bool isBT709, bool isFullRange, bool isAltField,
                              bool isPlanar);
  // Activates the program and sets every uniform; the caller draws, then
  // activates program 0 again.
  void UseProgram(float opacity);

  void SetUpShaderTextureBufferParams(bool isPlanar, bool isAltField);
  void SetUpShader3DInterpolation();
  void SetUpShaderTextureSizeParams(float tw, float th, float fw, float fh);
  void SetUpShaderUniformsForColorSpace(bool isBT709, bool isFullRange);
  void SetupTextureOpacity(float opacity);
};

// The colour matrix rows of one colour space (applied after the bias).
struct QXColorMatrix {
  float r[3], g[3], b[3], bias[3];
};
const QXColorMatrix& GetColorMatrix(bool bt709, bool fullRange);

enum QXShaderIndex : int {
  kShaderCopy = 0,
  kShaderBGRA = 1,
  kShaderARGB = 2,
  kShaderVUYA = 3,
  kShaderVUYX = 4,
  kShaderUYVY = 5,
  kShaderYUYV = 6,
  kShader420Field = 7,
  kShader420Frame = 8,
  kShaderCount = 9
};

struct VideoShaderStruct {
  OGLProgramState programs[kShaderCount];
  OGLProgramState& operator[](int i) { return programs[i]; }
  const OGLProgramState& operator[](int i) const { return programs[i]; }
};

// The GLSL text of a slot; without the look, programs 1 to 8 leave out the
// lookup (the picture of an identity look, without its cost).
const char* GetShaderSource(int index, bool withLook = true);

}  // namespace Vistarix
