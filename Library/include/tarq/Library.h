#pragma once
// The sample catalogue handle. One handle owns one connection to the catalogue
// database, one mutex and the text of its last failure. Construction creates
// the folder, the file and the schema when missing and brings an older file up
// to date; it never throws, and a failed open shows only through valid() and
// lastError().

#include "tarq/LibraryTypes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tarq {

class SampleLibrary {
public:
    explicit SampleLibrary(std::string databasePath);
    ~SampleLibrary();

    SampleLibrary(const SampleLibrary&) = delete;
    SampleLibrary& operator=(const SampleLibrary&) = delete;
    // A moved-from handle has no state: it is not valid and reports
    // "TARQ library is unavailable".
    SampleLibrary(SampleLibrary&& other) noexcept;
    SampleLibrary& operator=(SampleLibrary&& other) noexcept;

    // The handle has its state and that state has an open connection.
    // Tested without the mutex: the connection never changes after opening.
    bool valid() const;

    // Text of the failed open, or of whatever the last operation left there.
    std::string lastError() const;

    // Rows of the records table; 0 when not valid or when counting fails.
    std::int64_t recordCount() const;

    // Private state, defined in the catalogue's own sources.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tarq
