// Test helper: a GoogleTest fixture that runs one devplane for the whole
// test suite and resets it before each test.
#ifndef QUORB_TESTUTIL_DEVPLANE_FIXTURE_H_
#define QUORB_TESTUTIL_DEVPLANE_FIXTURE_H_

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "testutil/devplane.h"

namespace quorb::testutil {

// A devplane that cannot start fails every test of the suite (a suite-level
// failure alone would only mark the tests skipped, hiding it).
class DevplaneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      plane_ = Devplane::Start().release();
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete plane_;
    plane_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(plane_, nullptr) << "the devplane did not start: " << start_error_;
    plane_->Reset();
  }

  static inline Devplane* plane_ = nullptr;
  static inline std::string start_error_;
};

}  // namespace quorb::testutil

#endif  // QUORB_TESTUTIL_DEVPLANE_FIXTURE_H_
