#pragma once
// An archive database made by the built tool's own commands (preflight,
// enrich, hash --all-audio) over a tree of projects made here: an Ableton
// project with recorded, imported and copied takes and a tempo, a Logic Pro
// bundle whose alternatives plistlib wrote in both formats, and a third
// project holding the same take again. Built once per test program; tests
// that change the archive work on a copy of its database.

#include "FoundryTestSupport.h"
#include "SessionFiles.h"
#include "cli/CliRunner.h"
#include "support/TestSupport.h"
#include "tarq/FileDigest.h"
#include "tarq/Foundry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarq::test {

// A small PCM WAV file whose samples come from the seed.
inline void writeWav(const fs::path& path, std::uint32_t seed) {
    const std::string samples = patternBytes(4000, seed);
    auto le = [](std::uint32_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        return out;
    };
    const auto size = static_cast<std::uint32_t>(samples.size());
    const std::string header = "RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(44100, 4) +
                               le(88200, 4) + le(2, 2) + le(16, 2) + "data" + le(size, 4);
    writeFile(path, header + samples);
}

// The sqlite3 shell's answer, '|' between columns, one line per row, without
// the last line feed.
inline std::string sqliteShell(const fs::path& database, const std::string& sql) {
    std::string out = commandOutput("sqlite3 -batch -separator '|' " + quoted(database.string()) + " " + quoted(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// An SQL string literal of text.
inline std::string sqlText(const std::string& text) {
    std::string result = "'";
    for (const char c : text) {
        if (c == '\'') result += '\'';
        result += c;
    }
    return result + "'";
}

inline std::string runOk(const std::vector<std::string>& arguments) {
    const Result result = runTool(arguments);
    if (result.status != 0) throw std::runtime_error("tool failed: " + result.err);
    return result.out;
}

struct ArchiveTree {
    CanonicalDir dir;
    fs::path archive = dir / "Archive";
    fs::path database = dir / "db" / "catalogue.sqlite";
    std::int64_t scanId = 0;

    fs::path halden = archive / "Halden Demo";
    fs::path beat = archive / "Beat Two" / "Beat.logicx";
    fs::path third = archive / "Third";

    ArchiveTree() {
        // Take A appears in three projects under three names and twice in
        // the first; B and D are the projects' own; C is bought material.
        writeLiveSet(halden / "Set.als", "128");
        writeWav(halden / "Samples" / "Recorded" / "take1.wav", 1);
        writeWav(halden / "Samples" / "Recorded" / "take2.wav", 2);
        writeWav(halden / "Samples" / "Imported" / "bought.wav", 3);
        writeWav(halden / "Audio Files" / "take1 copy.wav", 1);
        writePlists({{alternativePlist(beat, "000"), "{'BeatsPerMinute': 0}", false},
                     {alternativePlist(beat, "001"), "{'BeatsPerMinute': 96.0, 'Name': 'B'}", true}});
        writeFile(beat / "Resources" / "ProjectData", "project data");
        writeWav(beat / "Media" / "Audio Files" / "loop.wav", 4);
        writeWav(beat / "Media" / "Audio Files" / "take1.wav", 1);
        writeFile(third / "Third.als", "not a set");
        writeWav(third / "Audio Files" / "a.wav", 1);

        const std::string db = database.string();
        const std::string preflight = runOk({db, "preflight", archive.string()});
        scanId = std::stoll(preflight.substr(preflight.find("scan_id=") + 8));
        runOk({db, "enrich", std::to_string(scanId)});
        runOk({db, "hash", std::to_string(scanId), "--all-audio"});
    }

    // A copy of the archive database that a test may change.
    fs::path copyDatabase(const fs::path& folder) const {
        fs::create_directories(folder);
        const fs::path copy = folder / "catalogue.sqlite";
        fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
        return copy;
    }
};

inline const ArchiveTree& archiveTree() {
    static const std::unique_ptr<ArchiveTree> tree = std::make_unique<ArchiveTree>();
    return *tree;
}

// A foundry file with the archive registered as its Archive Corpus root.
struct Foundry {
    CanonicalDir dir;
    fs::path file = dir / "foundry.sqlite";
    std::unique_ptr<tarq::SampleFoundry> handle = std::make_unique<tarq::SampleFoundry>(file.string());
    std::string rootId;

    explicit Foundry(const fs::path& root) {
        if (!handle->valid()) throw std::runtime_error(handle->lastError());
        rootId = handle
                     ->registerSourceRoot("Archive", root.string(), tarq::observedVolumeUuid(root.string()),
                                          tarq::SourceRootRole::ArchiveCorpus, true, "archive", {})
                     .id;
    }
    tarq::SampleFoundry* operator->() const { return handle.get(); }
    std::string shell(const std::string& sql) const { return sqliteShell(file, sql); }
    std::string revision() const { return shell("SELECT revision FROM foundry_archive_asset_state"); }
};

} // namespace tarq::test
