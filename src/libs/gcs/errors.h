// Error values of cloud storage.
#ifndef QUORB_LIBS_GCS_ERRORS_H_
#define QUORB_LIBS_GCS_ERRORS_H_

#include "libs/pkgerrors/error.h"

namespace quorb::libs::gcs {

// A missing object: "storage: object doesn't exist". One value for the
// process, so that callers may compare with `Error::Is`. The storage
// service reports a missing settings object with this text in a GraphQL
// error; callers that meet it there match the text.
inline const Error& ErrObjectNotExist() {
  static const Error& err = *new Error(pkgerrors::New("storage: object doesn't exist"));  // never destroyed
  return err;
}

}  // namespace quorb::libs::gcs

#endif  // QUORB_LIBS_GCS_ERRORS_H_
