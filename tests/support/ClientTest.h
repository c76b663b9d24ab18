#pragma once
// The fixture of the remote-client tests (POP3, SMTP) against a scripted server: a fresh MainDir of their own,
// every log line written, short remote time-outs, and the process objects created for each test and released
// after it, so no test sees what an earlier one left behind.
#include <gtest/gtest.h>

#include "app/ProcessObjects.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "support/TestMainDir.h"

namespace tolvane::test {

class TClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFileMask = 0xFFFF;
    Settings.remoteTimeoutConnect = 5;
    Settings.remoteTimeoutCommand = 2;
    CreateProcessObjects();
  }
  void TearDown() override {
    ReleaseProcessObjects();
    StopRequest = false;
  }
  TTestMainDir dir_;
};

}  // namespace tolvane::test
