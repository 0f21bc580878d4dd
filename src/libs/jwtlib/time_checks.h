// Internal to the token package: the time checks shared by the claim
// record and the generic claim map.
#ifndef QUORB_LIBS_JWTLIB_TIME_CHECKS_H_
#define QUORB_LIBS_JWTLIB_TIME_CHECKS_H_

#include <chrono>
#include <cmath>

#include "libs/pkgerrors/error.h"

namespace quorb::libs::jwtlib::internal {

inline constexpr char kTokenExpired[] = "Token is expired";
inline constexpr char kTokenUsedBeforeIssued[] = "Token used before issued";
inline constexpr char kTokenNotValidYet[] = "Token is not valid yet";

// Whole seconds since the Unix epoch, rounded down.
inline double UnixSeconds(std::chrono::system_clock::time_point now) {
  return static_cast<double>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
}

// A token is usable before its expiry second...
inline bool BeforeExpiry(double exp, double now_s) { return now_s < std::floor(exp); }
// ...and from its issue and not-before seconds on.
inline bool NotBefore(double t, double now_s) { return now_s >= std::floor(t); }

}  // namespace quorb::libs::jwtlib::internal

#endif  // QUORB_LIBS_JWTLIB_TIME_CHECKS_H_
