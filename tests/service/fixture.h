// Shared helpers of the service tests: a private service database, registry and event log per
// test, the test service's program, and running programs with their output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../support/process.h"
#include "platform/service/client.h"

namespace zelk::svc::test {

using ::zelk::test::ProgramResult;
using ::zelk::test::RunProgram;
using ::zelk::test::WaitUntil;

std::string ReadFile(const std::string& path);
std::string TestServiceProgram();  // the test service, beside the test program
std::string ZelkSc();
// Stops the process with SIGSTOP and returns once every thread of it has stopped (the signal
// takes effect a moment after kill returns); false when it has not (WaitUntil's bound).
bool StopProcess(int pid);
// Whether the process has ended (one that has ended but is not reaped yet counts as ended).
bool ProcessGone(int pid);

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Installs the test service (with the environment given to the test process so far).
  void Install();
  // Sets a TESTSVC_* variable of the test service (see testsvc.cpp) for the programs this test
  // runs and for the service as zelk-sc starts it, which gets none of the caller's environment;
  // an empty value clears it.
  void SetKnob(const std::string& name, const std::string& value);
  ServiceHandle Open();
  State QueryState();
  std::vector<std::string> LogLines() const;  // the test service's event lines
  void KillLeftoverService();

  std::string dir_;      // the test's own folder
  std::string scm_dir_;  // $ZELK_SCM_DIR
  std::string hive_;     // $ZELK_REGISTRY
  std::string log_;      // $TESTSVC_LOG
  std::string name_ = "ZelkTestService";
  std::map<std::string, std::string> knobs_;
};

}  // namespace zelk::svc::test
