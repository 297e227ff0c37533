#pragma once
// libFuzzer grows inputs to -max_len bytes, 4096 unless told: short of what
// most of our readers take, so their larger paths (a buffer handed over, a
// block read after another, a size bound itself) would never run. Each
// target whose reader takes more states its bound here, from its
// LLVMFuzzerInitialize; a -max_len on the command line still wins.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tarq::fuzz {

// Adds -max_len=bytes to the arguments libFuzzer reads after this call,
// unless they hold one, and says so with why on the standard error.
inline void boundInputs(int* argc, char*** argv, std::uint64_t bytes, const char* why) {
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) return;
    }
    static std::string flag;
    static std::vector<char*> arguments;
    flag = "-max_len=" + std::to_string(bytes);
    arguments.assign(*argv, *argv + *argc);
    arguments.push_back(flag.data());
    arguments.push_back(nullptr);
    *argv = arguments.data();
    ++*argc;
    std::fprintf(stderr, "INFO: %s (%s)\n", flag.c_str(), why);
}

} // namespace tarq::fuzz
