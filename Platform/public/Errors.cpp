/*
 * Defining the virtual destructor here anchors the exception's vtable in this library.
 */
#include "tarq/Errors.h"

namespace tarq {

DatabaseBusyError::~DatabaseBusyError() = default;

} // namespace tarq
