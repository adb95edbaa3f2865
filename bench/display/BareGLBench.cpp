// The peer of SurfaceBench.cpp: the minimal bare GL program that draws the
// same layers, as a GL programmer would write it: an RGBA8 framebuffer
// without depth or stencil, one texture per layer (uploaded when its frame
// changes), one textured quad per layer through a program that samples the
// same 16 x 16 x 16 look, blended premultiplied at half opacity, and one
// readback of the picture. What the surface costs beyond it is what the
// engine adds.
#include <benchmark/benchmark.h>

#include "LayerScene.h"
#include "display/DisplayTestSupport.h"
#include "display/QXGL.h"
#include "os/GLContext.h"

using namespace vxbench;

namespace {

const char* const kProgram =
    "uniform sampler2D frame;\n"
    "uniform sampler3D look;\n"
    "uniform float opacity;\n"
    "void main() {\n"
    "  vec4 c = texture2D(frame, gl_TexCoord[0].xy);\n"
    "  gl_FragColor = vec4(texture3D(look, c.rgb * 0.875 + 0.03125).rgb, c.a) * opacity;\n"
    "}\n";

GLuint BuildProgram() {
  GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(shader, 1, &kProgram, nullptr);
  glCompileShader(shader);
  GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  glLinkProgram(program);
  glDeleteShader(shader);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  return ok ? program : 0;
}

void BM_BareGL(benchmark::State& state) {
  const int layers = int(state.range(0)), changing = int(state.range(1));
  os::GLContextPtr context = os::GLContext::Create();
  if (!context || !context->MakeCurrent()) {
    state.SkipWithError("no OpenGL context");
    return;
  }
  // The least a GL programmer would draw into: one RGBA8 colour buffer, no
  // depth or stencil (layers are laid over each other in order, unclipped).
  GLuint colour, fbo;
  glGenRenderbuffers(1, &colour);
  glBindRenderbuffer(GL_RENDERBUFFER, colour);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kWidth, kHeight);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
  glViewport(0, 0, kWidth, kHeight);

  const GLuint program = BuildProgram();
  if (!program) {
    state.SkipWithError("the program does not build");
    return;
  }
  GLuint look;
  glGenTextures(1, &look);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_3D, look);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 16, 16, 16, 0, GL_BGRA, GL_UNSIGNED_BYTE,
               vxtest::MakeLook(&LookOf)->GetInterpolationTableU8());
  glActiveTexture(GL_TEXTURE0);

  std::vector<std::vector<std::vector<uint8_t>>> frames(layers);
  std::vector<GLuint> textures(static_cast<size_t>(layers));
  glGenTextures(layers, textures.data());
  for (int i = 0; i < layers; ++i) {
    for (int k = 0; k < (i < changing ? kFramesPerLayer : 1); ++k) {
      frames[i].emplace_back(kFrameBytes);
      FillFrame(frames[i].back().data(), i, k);
    }
    glBindTexture(GL_TEXTURE_2D, textures[i]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_BGRA, GL_UNSIGNED_BYTE, frames[i][0].data());
  }
  glUseProgram(program);
  glUniform1i(glGetUniformLocation(program, "frame"), 0);
  glUniform1i(glGetUniformLocation(program, "look"), 1);
  glUniform1f(glGetUniformLocation(program, "opacity"), 0.5f);
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  std::vector<uint8_t> readback(kFrameBytes);
  auto draw = [&](int64_t frame) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    for (int i = 0; i < layers; ++i) {
      glBindTexture(GL_TEXTURE_2D, textures[i]);
      if (i < changing)
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_BGRA, GL_UNSIGNED_BYTE,
                        frames[i][size_t(frame % kFramesPerLayer)].data());
      glBegin(GL_QUADS);
      glTexCoord2f(0, 0), glVertex2f(-1, -1);
      glTexCoord2f(1, 0), glVertex2f(1, -1);
      glTexCoord2f(1, 1), glVertex2f(1, 1);
      glTexCoord2f(0, 1), glVertex2f(-1, 1);
      glEnd();
    }
    glReadPixels(0, 0, kWidth, kHeight, GL_BGRA, GL_UNSIGNED_BYTE, readback.data());
  };
  draw(0);  // not timed, as on the surface's side
  int64_t frame = 1;
  for (auto _ : state) {
    draw(frame++);
    benchmark::DoNotOptimize(readback.data());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  glUseProgram(0);
  glDeleteTextures(layers, textures.data());
  glDeleteTextures(1, &look);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteRenderbuffers(1, &colour);
  os::GLContext::ClearCurrent();
}

}  // namespace

BENCHMARK(BM_BareGL)->Apply(&vxbench::LayerSceneRuns);
