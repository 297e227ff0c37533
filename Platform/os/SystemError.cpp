/*
 * Pairs an errno value with its context in a std::system_error, using the generic category so it
 * compares with std::errc.
 */
#include "platform/os/SystemError.h"

namespace tarq::platform {

std::system_error systemError(int errorNumber, const std::string& context) {
    return std::system_error(errorNumber, std::generic_category(), context);
}

void throwSystemError(int errorNumber, const std::string& context) { throw systemError(errorNumber, context); }

} // namespace tarq::platform
