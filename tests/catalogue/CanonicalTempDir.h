#pragma once
// A temporary folder named by its resolved path, so that expected paths equal
// the catalogue's normal form even where the temporary folder is reached
// through a link.

#include "support/TestSupport.h"

#include <filesystem>
#include <string>

namespace catalogue_test {

struct CanonicalTempDir : test_support::TempDir {
    explicit CanonicalTempDir(const std::string& prefix = "tarq-catalogue")
        : test_support::TempDir(prefix) {
        path = std::filesystem::canonical(path);
    }
};

} // namespace catalogue_test
