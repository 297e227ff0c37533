// tarq_bench search-seed DATABASE SOURCES: a catalogue of SOURCES sources with
//   four records each (one whole file, three loops), seeded row by row.
// tarq_bench search DATABASE MODE: the median seconds of five queries of one
//   mode (plain, instrument, project, title), each run three times.
// tarq_bench export DATABASE ID DIRECTORY: one normalised export.

#include "Bench.h"

#include "tarq/Catalogue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs SQL that returns no rows of interest and turns an SQLite error into an exception.
void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite allocated the message, so it is copied before being freed. The pointer can be
        // null, hence the fallback text.
        const std::string text = message ? message : "sqlite3_exec failed";
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

// Owns one prepared statement for its lifetime. Objects of this type must be destroyed before
// their connection is closed.
struct Prepared {
    Prepared(sqlite3* db, const char* sql) {
        // On failure SQLite leaves the statement null, so throwing here leaks nothing even though
        // the destructor will not run.
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Prepared() { sqlite3_finalize(statement); }
    // Numbers are passed as text as well, which leaves their conversion to the type affinity of
    // the column. SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may pass temporaries.
    void text(int i, const std::string& value) {
        sqlite3_bind_text(statement, i, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    // Meant for inserts, which finish in one step. The reset keeps the old bindings, so callers
    // set every parameter again for each row.
    void run() {
        if (sqlite3_step(statement) != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(statement)));
        sqlite3_reset(statement);
    }
    sqlite3_stmt* statement = nullptr;
};

std::string hex16(unsigned long long value) {
    // Sixteen digits and the terminating zero. The padding gives ids one fixed length: 0x1000000
    // becomes "0000000001000000".
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", value);
    return text;
}

// seed picks from these three lists with i % 8, i % 5 and i % 10, so a change in a list's length
// needs the matching divisor changed.
const char* const instruments[] = {"bass", "synth bass", "bass guitar", "drums", "vocals", "synth", "guitar", "keys"};
const char* const folders[] = {"Recordings", "Stems", "Bounces", "Audio Files", "Takes"};
const char* const words[] = {"warm", "dark", "ambient", "pad", "lead", "groove", "tight", "fuzz", "clean", "wide"};

// Fills the catalogue from the row number alone, so the same SOURCES value gives the same rows
// each time. No audio files are written; the paths exist only in the database.
int seed(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: tarq_bench search-seed DATABASE SOURCES\n");
        return 2;
    }
    {
        tarq::SampleLibrary library(args[0]); // the schema
        if (!library.valid()) throw std::runtime_error(library.lastError());
    }
    const long sources = std::stol(args[1]);
    // A second, direct connection, opened after the library above has created the schema and gone
    // out of scope.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(args[0].c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + args[0]);
    exec(db, "BEGIN");
    {
        // The enclosing scope finalises the three statements before the connection is closed. The
        // literals agree with each other: 60 seconds at 44100 Hz is 2646000 frames, and 4 bytes
        // per frame plus a 44-byte header gives 10584044 bytes.
        Prepared source(db,
                        "INSERT INTO sources (id,root_path,path,name,project,instrument,musical_key,bpm,bpm_confidence,"
                        "duration,peak_dbfs,rms_dbfs,sample_rate,channels,frame_count,active_start,active_end,"
                        "size_bytes,modified,device,inode,changed_ns,content_digest,waveform,asset_role,"
                        "asset_confidence,instrument_class,instrument_confidence,instrument_reason,"
                        "classification_version) VALUES (?1,'/library',?2,?3,?4,?5,'',120,0.8,60,-3,-18,44100,2,"
                        "2646000,0,2646000,10584044,1,1,1,1,?6,x'',?7,?8,?9,?10,'folder indicates it',3)");
        Prepared record(db, "INSERT INTO records (id,source_id,display_name,kind,start_frame,end_frame,bars,duration,"
                            "search_text) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
        // No columns are named, so the eight values must match the table's columns in number and
        // order.
        Prepared inventory(db, "INSERT INTO provenance_inventory VALUES (?1,'/library',?2,0.9,'bench',10584044,1,1)");
        for (long i = 0; i < sources; ++i) {
            // Forty sources make a song and 400 make an album. Source 4321 lands in Song 108 of
            // Album 10, folder Stems, as "1 synth bass dark take 4321.wav".
            const std::string project = "Song " + std::to_string(i / 40);
            const std::string folder = folders[i % 5];
            const std::string instrument = instruments[i % 8];
            const std::string name =
                std::to_string(i % 40) + " " + instrument + " " + words[i % 10] + " take " + std::to_string(i) + ".wav";
            const std::string path = "/library/Album " + std::to_string(i / 400) + "/" + project + "/" + project +
                                     " Project/" + folder + "/" + name;
            // Source ids start at 0x1000000 and record ids at 0x100000000, which keeps the two
            // ranges apart for any realistic count.
            const std::string id = hex16(0x1000000ULL + static_cast<unsigned long long>(i));
            source.text(1, id);
            source.text(2, path);
            source.text(3, name);
            source.text(4, project);
            source.text(5, instrument);
            source.text(6, std::string(64, 'a'));
            const int role = static_cast<int>(i % 9);
            source.text(7, std::to_string(role));
            // Role, confidence and instrument class repeat with different periods, so the
            // catalogue holds many combinations of them.
            source.text(8, i % 3 == 0 ? "0.5" : "0.9");
            source.text(9, std::to_string(1 + i % 8));
            source.text(10, i % 4 == 0 ? "0.6" : "0.9");
            source.run();
            inventory.text(1, path);
            inventory.text(2, std::to_string(i % 7 == 0 ? 1 : 0));
            inventory.run();
            std::string lowered = path;
            // Lowers ASCII letters only, whatever the locale; the bytes of other UTF-8 characters
            // pass through unchanged.
            std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
            const std::string text = lowered + " " + instrument + " 120 bpm";
            // Record 0 is the whole file. Records 1 to 3 are consecutive loops of 882000 frames,
            // 20 seconds each or 10 bars at 120 bpm: loop 2 runs from 882000 to 1764000, and loop
            // 3 ends at the last frame.
            for (int r = 0; r < 4; ++r) {
                // Four ids are set aside per source, so loop 2 of source 5 gets offset 5 x 4 + 2 =
                // 22.
                record.text(1, hex16(0x100000000ULL + static_cast<unsigned long long>(i) * 4 + r));
                record.text(2, id);
                record.text(3, r == 0 ? name : name + " bars " + std::to_string(r));
                record.text(4, r == 0 ? "4" : "1");
                record.text(5, std::to_string(r == 0 ? 0 : (r - 1) * 882000));
                record.text(6, std::to_string(r == 0 ? 2646000 : r * 882000));
                record.text(7, r == 0 ? "30" : "10");
                record.text(8, r == 0 ? "60" : "20");
                record.text(9, text);
                record.run();
            }
        }
    }
    exec(db, "COMMIT");
    // By now the statements are finalised; sqlite3_close would refuse to close the connection
    // otherwise.
    sqlite3_close(db);
    return 0;
}

// Times library.search alone, over fifteen calls on one open library.
int search(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: tarq_bench search DATABASE plain|instrument|project|title\n");
        return 2;
    }
    // Some names exist only in a large catalogue: Album 249 begins at source 99600 and Song 2499
    // at source 99960. Runs are comparable only between databases seeded with the same count.
    const std::map<std::string, std::vector<std::string>> queries = {
        {"plain", {"warm take", "ambient", "fuzz 120", "stems dark", "clean keys"}},
        {"instrument", {"bass", "my drums", "sub bass loops", "warm vocals", "guitar clean"}},
        {"project", {"Song 12", "\"song 400\"", "song-2000", "Song 7", "SONG 2499"}},
        {"title", {"Album 3", "\"Album 60\"", "7 bass warm take 7", "album 249", "Album 100"}},
    };
    const auto found = queries.find(args[1]);
    // Checked before the database is opened; main prints the message and exits with 1.
    if (found == queries.end()) throw std::runtime_error("unknown mode " + args[1]);
    tarq::SampleLibrary library(args[0]);
    std::vector<double> seconds;
    std::size_t results = 0;
    // Whole rounds are repeated, so a query comes back only after the other four have run.
    for (int round = 0; round < 3; ++round) {
        for (const std::string& query : found->second) {
            const auto start = std::chrono::steady_clock::now();
            results += library.search(query, 200, std::nullopt, true, false).size();
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            // The error test comes after the time is stored and adds nothing to it.
            if (!library.lastError().empty()) throw std::runtime_error(library.lastError());
        }
    }
    std::sort(seconds.begin(), seconds.end());
    // Fifteen sorted times put the median at index 7. Dividing the total by the three rounds gives
    // the results of one pass over the five queries.
    std::printf("%.4f %zu\n", seconds[seconds.size() / 2], results / 3);
    return 0;
}

// Prints the string exportRecord returns and takes no time of its own.
int exportOne(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: tarq_bench export DATABASE ID DIRECTORY\n");
        return 2;
    }
    tarq::SampleLibrary library(args[0]);
    std::printf("%s\n", library.exportRecord(args[1], args[2], true).c_str());
    return 0;
}

// The row names are spelled out because main looks them up by exactly these strings.
const tarq::bench::Register seedRow("search-seed", seed);
const tarq::bench::Register searchRow("search", search);
const tarq::bench::Register exportRow("export", exportOne);

} // namespace
