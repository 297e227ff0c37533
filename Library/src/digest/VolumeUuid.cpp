/*
 * Asks the platform layer for a path's volume identity and returns it as text; a nonzero error
 * code becomes a std::system_error.
 */
#include "tarq/FileDigest.h"

#include "platform/os/Env.h"

#include <system_error>

namespace tarq {

std::string observedVolumeUuid(const std::string& path) {
    platform::VolumeId id{};
    if (int error = platform::env().volumeIdentity(path, id); error != 0) {
        throw std::system_error(error, std::system_category(), "cannot read TARQ source volume UUID");
    }
    return platform::formatVolumeId(id);
}

} // namespace tarq
