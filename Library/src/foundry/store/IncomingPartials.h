#pragma once
// The foundry's incoming partials, in their two forms, made and read here
// alone:
// - a copied file's, beside its final name: ".tarq-incoming-", the file's
//   expected SHA-256, "-" and the process id;
// - a pack document's: the document's own name, ".tarq-incoming-" and the
//   process id (MANIFEST.json.tarq-incoming-4711).
// The staging sweep recognises what a killed export left in a staging folder
// by these forms, those of earlier builds too, so they never change.

#include "platform/files/ExclusivePartial.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tarq::foundry {

// What every incoming partial's name holds.
inline constexpr std::string_view incomingMarker = ".tarq-incoming-";

// A copied file's partials.
inline constexpr platform::PartialFamily incomingFileFamily{.prefix = incomingMarker};

// This process's partial for a copy of the file whose SHA-256 is digest.
inline std::string incomingFileName(const std::string& digest) {
    return platform::partialName(incomingFileFamily, digest, {static_cast<std::uint64_t>(::getpid())});
}

// Whether name is a copied file's partial, of any process.
inline bool incomingFilePartial(std::string_view name) { return platform::partialOfFamily(name, incomingFileFamily); }

// The partials of one document: a family of their own, whose prefix is the
// document's name and the marker, the marker's last "-" being the one before
// the process id. Neither copied nor moved, since the family views the
// prefix held here.
class IncomingDocument {
public:
    explicit IncomingDocument(std::string_view document)
        : prefix_(std::string(document).append(incomingMarker.substr(0, incomingMarker.size() - 1))) {}
    IncomingDocument(const IncomingDocument&) = delete;
    IncomingDocument& operator=(const IncomingDocument&) = delete;

    const platform::PartialFamily& family() const { return family_; }
    // This process's partial of the document.
    std::string partialName() const {
        return platform::partialName(family_, "", {static_cast<std::uint64_t>(::getpid())});
    }
    // Whether name is a partial of the document, of any process.
    bool partial(std::string_view name) const { return platform::partialOfFamily(name, family_); }

private:
    std::string prefix_;
    platform::PartialFamily family_{.prefix = prefix_, .hexDigits = 0, .numberFields = 1};
};

} // namespace tarq::foundry
