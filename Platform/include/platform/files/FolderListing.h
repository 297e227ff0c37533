#pragma once
// The one way a folder that a caller holds open is listed. The listing reads
// through a descriptor of its own, the folder opened again through the
// caller's, so the caller's descriptor is never moved: its offset stays
// where it was (a duplicate would share it, and a rewind would move it under
// the caller's feet), and it stays open and usable for the caller's own
// look-ups of the names listed.

#include <functional>

namespace tarq::platform {

// Where a listing stopped, with that step's errno.
struct FolderListing {
    enum class Failure {
        None,
        Open,   // the folder could not be opened again through the descriptor
        Stream, // no listing could be made of the new descriptor
        Read,   // reading the listing failed
        Close,  // the listing of a whole folder could not be closed
    };
    Failure failure = Failure::None;
    int error = 0;

    bool ok() const { return failure == Failure::None; }
};

// Calls entry with the name of every entry of the folder open at directory
// but "." and "..", in the order the system lists them, until entry answers
// false (the listing then ends without a failure). A failure of a step ends
// the listing and is answered; an exception thrown by entry passes through.
// The listing's own descriptor is closed on every way out.
FolderListing listFolder(int directory, const std::function<bool(const char* name)>& entry);

} // namespace tarq::platform
