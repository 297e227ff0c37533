#pragma once
// One way to report a failed system call: a std::system_error whose text is
// "<context>: <the system's message>", with the errno kept as its code so
// that a caller can still tell a vanished volume from a refused write.

#include <string>
#include <system_error>

namespace tarq::platform {

std::system_error systemError(int errorNumber, const std::string& context);

// Throws systemError(errorNumber, context).
[[noreturn]] void throwSystemError(int errorNumber, const std::string& context);

} // namespace tarq::platform
