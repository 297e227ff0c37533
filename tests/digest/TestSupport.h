#pragma once
// Fixtures for the digest tests: the shared temporary folders, files of known
// bytes, the sha256sum oracle, the unprivileged child and a count of the
// descriptors this process holds.

#include "support/TestSupport.h"

namespace tarq::test {

using test_support::asNobody;
using test_support::commandOutput;
using test_support::openDescriptorCount;
using test_support::patternBytes;
using test_support::sha256sum;
using test_support::TempDir;
using test_support::writeFile;

} // namespace tarq::test
