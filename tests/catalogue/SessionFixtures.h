#pragma once
// Fixtures for the Live Set inventory and source-context tests: canonical
// temporary folders, a catalogue database made by the real handle with a second
// connection of the test's own, and Live Sets made from the small set in the
// application's structure with audio clips added, compressed with zlib.

#include "CanonicalTempDir.h"
#include "platform/store/Sqlite.h"
#include "support/LiveSets.h"
#include "support/TestSupport.h"
#include "tarq/Catalogue.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace tarq::test {

namespace fs = std::filesystem;

struct SessionTempDir : CanonicalTempDir {
    SessionTempDir() : CanonicalTempDir("tarq-sessions") {}
};

// Standard output of a shell command, without its last line feed; a non-zero
// exit throws.
inline std::string commandText(const std::string& command) {
    std::string output = commandOutput(command);
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// The sqlite3 shell's answer on a database: rows of "|"-separated columns,
// without the last line feed.
inline std::string sqliteShell(const fs::path& database, const std::string& sql) {
    return commandText("sqlite3 " + quoted(database.string()) + " " + quoted(sql));
}

// Modification time in ns as Python's os.stat reports it.
inline std::int64_t pythonMtimeNs(const fs::path& path) {
    return std::stoll(
        commandText("python3 -c 'import os,sys; print(os.stat(sys.argv[1]).st_mtime_ns)' " + quoted(path.string())));
}

// Moves a file's modification time without touching its bytes.
inline void touchLater(const fs::path& path, int seconds) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("stat failed");
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    times[1].tv_sec += seconds;
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

inline std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

struct Clip {
    std::string name;
    std::string relativePath;
    std::string path;
};

// One audio clip in the shape the application saves it.
inline std::string audioClipXml(const Clip& clip) {
    return "<AudioClip Id=\"0\" Time=\"0\"><LomId Value=\"0\" /><Name Value=\"" + xmlEscape(clip.name) +
           "\" /><SampleRef><FileRef><RelativePathType Value=\"3\" /><RelativePath Value=\"" +
           xmlEscape(clip.relativePath) + "\" /><Path Value=\"" + xmlEscape(clip.path) +
           "\" /><Type Value=\"1\" /><LivePackName Value=\"\" /><LivePackId Value=\"\" />"
           "<OriginalFileSize Value=\"0\" /><OriginalCrc Value=\"0\" /></FileRef>"
           "<LastModDate Value=\"0\" /><SourceContext /><SampleUsageHint Value=\"0\" />"
           "<DefaultDuration Value=\"0\" /><DefaultSampleRate Value=\"44100\" /></SampleRef></AudioClip>";
}

struct Track {
    std::string userName; // empty keeps the application's "3-Audio" / "4-Audio"
    std::vector<Clip> clips;
};

// The small set with its two audio tracks given user names and clips (one per
// clip slot) and the main track's tempo set.
inline std::string liveSetXml(const std::vector<Track>& tracks, const std::string& tempo = "120") {
    std::string xml = smallLiveSetXml();
    std::size_t trackStart = 0;
    for (const Track& track : tracks) {
        trackStart = xml.find("<AudioTrack ", trackStart);
        if (trackStart == std::string::npos) throw std::runtime_error("the set has fewer audio tracks");
        const std::string emptyUserName = "<UserName Value=\"\" />";
        const std::size_t nameAt = xml.find(emptyUserName, xml.find("<EffectiveName ", trackStart));
        if (!track.userName.empty())
            xml.replace(nameAt, emptyUserName.size(), "<UserName Value=\"" + xmlEscape(track.userName) + "\" />");
        std::size_t slot = xml.find("<ClipSlotList>", trackStart);
        for (const Clip& clip : track.clips) {
            slot = xml.find("<ClipSlot>", slot);
            const std::size_t value = xml.find("<Value />", slot);
            xml.replace(value, 9, "<Value>" + audioClipXml(clip) + "</Value>");
            slot = value;
        }
        trackStart += 1;
    }
    const std::size_t main = xml.find("<MainTrack");
    const std::string manual = "<Manual Value=\"120\" />";
    const std::size_t tempoAt = xml.find(manual, xml.find("<Tempo>", main));
    xml.replace(tempoAt, manual.size(), "<Manual Value=\"" + tempo + "\" />");
    return xml;
}

// Writes bytes gzip-compressed to path; stored uncompressed (zlib's level
// 0) when compress is false, so that texts of one length give files of one
// size.
inline void writeGzip(const fs::path& path, const std::string& bytes, bool compress = true) {
    fs::create_directories(path.parent_path());
    gzFile file = gzopen(path.c_str(), compress ? "wb" : "wb0");
    if (file == nullptr) throw std::runtime_error("cannot create " + path.string());
    const int written = gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size()));
    if (gzclose(file) != Z_OK || written != static_cast<int>(bytes.size()))
        throw std::runtime_error("cannot compress " + path.string());
}

// A catalogue file made by the real handle, and a connection of the test's
// own on it (foreign keys on, as the handle's connection has them).
class Catalogue {
public:
    explicit Catalogue(const fs::path& file) {
        {
            tarq::SampleLibrary library(file.string());
            if (!library.valid()) throw std::runtime_error("catalogue not valid: " + library.lastError());
        }
        db_ = tarq::platform::Database(file.string(), SQLITE_OPEN_READWRITE);
        db_.exec("PRAGMA foreign_keys=ON");
    }

    sqlite3* db() const { return db_.get(); }

    void exec(const std::string& sql) { db_.exec(sql.c_str()); }

    // Rows of a query, columns joined by '|', rows by '\n' (as the sqlite3
    // shell lists them); a failing step throws.
    std::string rows(const std::string& sql) const {
        tarq::platform::Statement statement(db_, sql);
        std::string out;
        bool first = true;
        while (statement.step()) {
            if (!first) out += '\n';
            first = false;
            for (int i = 0; i < sqlite3_column_count(statement.get()); ++i) {
                if (i) out += '|';
                out += statement.columnText(i);
            }
        }
        return out;
    }

private:
    tarq::platform::Database db_;
};

} // namespace tarq::test
