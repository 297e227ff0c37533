#pragma once
// The free-space rule of the verified copy, as a pure function of the figures
// fstatvfs reports, so that every side of it can be tested without a full
// disk.

#include <cstdint>
#include <sys/statvfs.h>

namespace tarq::archive {

inline constexpr const char* headroomMessage =
    "TARQ copy plan lacks safe capacity headroom: preserve five percent free, or when already below that floor "
    "limit a run to one percent of current free space and at most one GiB";

// Throws unless pendingBytes may be written to a volume with these figures:
// five percent of its capacity stays free, or, when it is already below that,
// the run takes at most one percent of the free space and at most 1 GiB. The
// space counted is what an unprivileged user may use (f_bavail).
void requireCopyHeadroom(const struct statvfs& figures, std::uint64_t pendingBytes);

} // namespace tarq::archive
