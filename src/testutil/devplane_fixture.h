// Test helper: a GoogleTest fixture that runs one devplane for the whole
// test suite and resets it before each test.
#ifndef QUORB_TESTUTIL_DEVPLANE_FIXTURE_H_
#define QUORB_TESTUTIL_DEVPLANE_FIXTURE_H_

#include <gtest/gtest.h>

#include "testutil/devplane.h"

namespace quorb::testutil {

class DevplaneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plane_ = Devplane::Start().release(); }
  static void TearDownTestSuite() {
    delete plane_;
    plane_ = nullptr;
  }
  void SetUp() override { plane_->Reset(); }

  static inline Devplane* plane_ = nullptr;
};

}  // namespace quorb::testutil

#endif  // QUORB_TESTUTIL_DEVPLANE_FIXTURE_H_
