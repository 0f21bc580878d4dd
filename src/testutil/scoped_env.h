// Test helper: environment variables set for the scope of a test.
#ifndef QUORB_TESTUTIL_SCOPED_ENV_H_
#define QUORB_TESTUTIL_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace quorb::testutil {

// Sets (or, with a null value, unsets) one environment variable and
// restores what was there before when it goes out of scope. Not safe while
// other threads read the environment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quorb::testutil

#endif  // QUORB_TESTUTIL_SCOPED_ENV_H_
