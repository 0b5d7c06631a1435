// What a test does when a test server it needs is missing: the variables that scripts/servers/*
// print are not set, or the server they name is not there. scripts/test and scripts/stress set
// ZELK_TEST_SERVERS=1, and then the test fails with the reason: a server that did not start, or a
// variable renamed on one side only, would otherwise turn a whole area into passes. A test program
// run by hand without the servers skips those tests, with the reason. Every test that needs a
// server decides through here, never by reading the variables and skipping on its own:
//
//   #include "../support/servers.h"
//   ZELK_REQUIRE_SERVER("smtp", "ZELK_TEST_SMTP_PORT", "ZELK_TEST_SMTP_SPOOL");
//   if (!found) ZELK_SERVER_MISSING() << "the POP3 test server refused the login";
//
// Both return from the function they are in, as GTEST_SKIP() does: in SetUp the test body does not
// run, and a SetUp that calls its base class's SetUp first returns after it when
// IsSkipped() || HasFatalFailure().
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "env.h"

namespace zelk::test {

// Whether a missing test server fails the test: ZELK_TEST_SERVERS is set to anything but "0" (a
// value mistyped in a script still fails closed).
inline bool ServersRequired() {
  const char* value = EnvValue("ZELK_TEST_SERVERS");
  return value != nullptr && std::string_view(value) != "0";
}

inline ::testing::TestPartResult::Type MissingServerOutcome() {
  return ServersRequired() ? ::testing::TestPartResult::kFatalFailure
                           : ::testing::TestPartResult::kSkip;
}

// The first line of the test's message, before the reason.
inline const char* MissingServerHeading() {
  return ServersRequired()
             ? "A test server is missing, and ZELK_TEST_SERVERS is set (scripts/test, "
               "scripts/stress): that fails the test"
             : "";
}

// Why the server of scripts/servers/`script` counts as missing: the variables among `names` that
// are unset or empty; an empty text when every one is set.
inline std::string MissingServerReason(const char* script,
                                       std::initializer_list<const char*> names) {
  std::string unset;
  for (const char* name : names) {
    if (EnvValue(name) != nullptr) continue;
    if (!unset.empty()) unset += ", ";
    unset += name;
  }
  if (unset.empty()) return unset;
  return std::string("the test server of scripts/servers/") + script + " is missing: " + unset +
         " not set (run the tests with scripts/test, which starts it)";
}

}  // namespace zelk::test

// Ends the test for a missing server, with the reason streamed after it: a fatal failure under
// ZELK_TEST_SERVERS, a skip otherwise.
#define ZELK_SERVER_MISSING() \
  return GTEST_MESSAGE_(::zelk::test::MissingServerHeading(), ::zelk::test::MissingServerOutcome())

// Ends the test as ZELK_SERVER_MISSING() does when one of the variables that scripts/servers/SCRIPT
// prints is unset or empty, naming those.
#define ZELK_REQUIRE_SERVER(script, ...)                                                        \
  if (const std::string zelkMissing = ::zelk::test::MissingServerReason(script, {__VA_ARGS__}); \
      !zelkMissing.empty())                                                                     \
  ZELK_SERVER_MISSING() << zelkMissing
