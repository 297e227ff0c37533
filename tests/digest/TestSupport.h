#pragma once
// Fixtures for the digest tests: the shared temporary folders, files of known
// bytes, the sha256sum oracle and the unprivileged child, and a count of the
// descriptors this process holds.

#include "support/TestSupport.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace tarq::test {

using test_support::asNobody;
using test_support::commandOutput;
using test_support::patternBytes;
using test_support::sha256sum;
using test_support::TempDir;
using test_support::writeFile;

// Descriptors open in this process, to show that nothing leaked.
inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

} // namespace tarq::test
