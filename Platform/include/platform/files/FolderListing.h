#pragma once
// The one way a folder that a caller holds open is listed. By default the
// listing reads through a descriptor of its own, the folder opened again
// through the caller's, so the caller's descriptor is never moved: its offset
// stays where it was (a duplicate would share it, and a rewind would move it
// under the caller's feet), and it stays open and usable for the caller's own
// look-ups of the names listed. A caller that opened the folder only to list
// it may have it read through a duplicate instead (ListedThrough::Duplicate).

#include <functional>

namespace tarq::platform {

// Where a listing stopped, with that step's errno.
struct FolderListing {
    enum class Failure {
        None,
        Open,   // the folder could not be opened again (or duplicated) through the descriptor
        Stream, // no listing could be made of the new descriptor
        Read,   // reading the listing failed
        Close,  // the listing of a whole folder could not be closed
    };
    Failure failure = Failure::None;
    int error = 0;

    bool ok() const { return failure == Failure::None; }
};

// One listed entry: its name and the type the system listed it with, a
// d_type of <dirent.h> (DT_REG, DT_DIR, DT_LNK, DT_FIFO, ...). The type is
// DT_UNKNOWN where the file system does not give one; a caller that needs
// it then asks fstatat. Both live only for the call they are handed to.
struct FolderEntry {
    const char* name;
    unsigned char type;
};

// What a listing reads the folder through.
enum class ListedThrough {
    // The folder opened again through the descriptor ("."): the caller's
    // offset is never moved. The open looks up "." in the folder, so it needs
    // search permission on it.
    Reopened,
    // A duplicate of the descriptor, rewound: for a folder the caller opened
    // only to list it. It needs no permission beyond that open's, so a
    // folder that may be read but not searched is listed. The caller's
    // offset ends where the listing stopped.
    Duplicate,
};

// Calls entry with the name of every entry of the folder open at directory
// but "." and "..", in the order the system lists them, until entry answers
// false (the listing then ends without a failure). A failure of a step ends
// the listing and is answered; an exception thrown by entry passes through.
// The listing's own descriptor is closed on every way out.
FolderListing listFolder(int directory, const std::function<bool(const char* name)>& entry);

// listFolder, reading through what `through` says, with each entry's listed
// type.
FolderListing listFolder(int directory, ListedThrough through,
                         const std::function<bool(const FolderEntry& entry)>& entry);

} // namespace tarq::platform
