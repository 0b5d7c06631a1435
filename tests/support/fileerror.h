// Checks on the file layer's errors, for the tests of the layer and of what is built on it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/posix/file.h"

namespace zelk::test {

// Fails the test unless f raises a FileError of the step and code; returns its path().
template <typename F>
std::string ExpectStep(F&& f, posix::Step step, int code) {
  try {
    f();
    ADD_FAILURE() << "no FileError";
  } catch (const posix::FileError& e) {
    EXPECT_EQ(e.step(), step) << e.what();
    EXPECT_EQ(e.code().value(), code) << e.what();
    return e.path();
  }
  return {};
}

}  // namespace zelk::test
