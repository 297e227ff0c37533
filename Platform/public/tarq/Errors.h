#pragma once
// The exception types that cross the library's interface, for a caller that
// must tell one failure from another by more than its text. Every other
// failure is a std::runtime_error (std::system_error for a failed system
// call) whose what() is the text the call's contract names.

#include "tarq/Export.h"

#include <stdexcept>

namespace tarq {

// Another connection holds a lock that a database statement needs (SQLite's
// busy or locked result): a passing state of the file, not a fault of the
// call's arguments or files, so the same call may succeed once that writer is
// done. what() is SQLite's own message, such as "database is locked". Each
// call's contract says how long it waits for the lock before it throws this.
class TARQ_EXPORT DatabaseBusyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    DatabaseBusyError(const DatabaseBusyError&) = default;
    DatabaseBusyError& operator=(const DatabaseBusyError&) = default;
    // Out of line and exported: the type's identity has one home in each
    // library that throws it, and the shared libraries' copies are one type
    // to the loader, so a catch matches it in every module that links them.
    ~DatabaseBusyError() override;
};

} // namespace tarq
