// Shared pieces of the engine-session tests: a recording host callback, host
// information, and a fixture that scripts the in-process media link.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "api/Vistarix.h"
#include "api/VistaroFunction.h"
#include "support/NotifyRecorder.h"
#include "corvane/LinkTestControl.h"
#include "tovcore/Clock.h"
#include "vistarix/VistaroSelectors.h"

// Zeroing first leaves the fields not set here at zero or null. applicationName keeps the caller's
// pointer, not a copy, so the name must outlive the returned info.
inline QXHostInfo MakeHostInfo(const char* name = "Solvane") {
  QXHostInfo info;
  std::memset(&info, 0, sizeof info);
  info.applicationName = name;
  info.version = "3.0";
  info.internalVersion = "3.0";
  info.buildNumber = "xx";
  return info;
}

class SessionFixture : public ::testing::Test {
 protected:
  // References left by an earlier test are released first, so a test starts from a count of zero.
  // The script is changed only after Reset, so the reset cannot undo the change.
  void SetUp() override {
    while (Vistarix::Vistarix::GetReferenceCount() > 0) Vistarix::Vistarix::VistarixFree();
    corvane::testcontrol::Reset();
    Script().encoderLink = corvane::EncoderLinkKind::kScripted;
    // The process id and test name keep parallel runs and differently named tests apart.
    mFolder =
        std::filesystem::temp_directory_path() / ("vx-session-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(mFolder);
    corvane::testcontrol::SetSettingsFolder(mFolder.string());
  }
  void TearDown() override {
    corvane::testcontrol::Reset();
    while (Vistarix::Vistarix::GetReferenceCount() > 0) Vistarix::Vistarix::VistarixFree();
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(mFolder, ignored);
  }
  // A session start through the dispatcher.
  void* Start(const QXHostInfo* info, Recorder* rec) {
    // The API version travels by value in a pointer argument. Without a recorder, callback and
    // context are both null.
    return reinterpret_cast<void*>(
        Vistarix::VistaroFunctionImpl(kQXInitVistarix, nullptr, reinterpret_cast<void*>(uintptr_t(VISTARO_API_VERSION)),
                                      const_cast<QXHostInfo*>(info), rec ? &Recorder::Proc : nullptr, rec));
  }
  void Release() { Vistarix::VistaroFunctionImpl(kQXShutDownVistaro, nullptr, nullptr, nullptr, nullptr, nullptr); }
  uintptr_t Call(uint32_t sel, void* p1 = nullptr, void* p2 = nullptr, Recorder* rec = nullptr) {
    return Vistarix::VistaroFunctionImpl(sel, nullptr, p1, p2, rec ? &Recorder::Proc : nullptr, rec);
  }
  // Lets the session executor and the link thread run what they have.
  void Settle() {
    // Work on one side can queue more on the other, so both are drained in turn. Four rounds bound
    // this; a longer chain of hand-offs may still be pending afterwards.
    for (int i = 0; i < 4; ++i) {
      if (auto e = Vistarix::Vistarix::GetExecutor()) e->WaitForAll();
      corvane::testcontrol::WaitForLink();
    }
  }
  corvane::testcontrol::Script& Script() { return corvane::testcontrol::GetScript(); }

  std::filesystem::path mFolder;
  QXHostInfo mInfo = MakeHostInfo();
};
