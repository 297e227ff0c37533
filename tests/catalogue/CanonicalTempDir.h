#pragma once
// A temporary folder named by its resolved path, so that expected paths equal
// the catalogue's normal form even where the temporary folder is reached
// through a link.

#include "support/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace tarq::test {

struct CanonicalTempDir : TempDir {
    // The index run reads tempos from every folder name of a path, the
    // test's own folder included ("tarq-sessions-cJqr45" would read as 45
    // BPM), so the random part of the name holds letters only.
    explicit CanonicalTempDir(const std::string& prefix = "tarq-catalogue") : TempDir(prefix) {
        const auto hasDigit = [&](const std::filesystem::path& folder) {
            const std::string suffix = folder.filename().string().substr(prefix.size());
            return std::any_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        std::random_device random;
        while (hasDigit(path)) {
            std::string name = prefix + "-";
            for (int i = 0; i < 10; ++i) name += static_cast<char>('a' + random() % 26);
            const std::filesystem::path next = path.parent_path() / name;
            if (::mkdir(next.c_str(), 0700) == 0) {
                std::filesystem::remove(path);
                path = next;
            } else if (errno != EEXIST) {
                throw std::runtime_error("cannot create " + next.string());
            }
        }
        path = std::filesystem::canonical(path);
    }
};

} // namespace tarq::test
