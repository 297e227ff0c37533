#pragma once
// What a search query asks for: an exact project, an exact song or file
// title, an instrument, or plain text; and the small text operations behind
// that decision.

#include "tarq/AudioClassification.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarq::catalogue {

enum class QueryMode : std::int32_t {
    PlainText = 0,    // every token must occur in the record's search text or kind words
    Instrument = 1,   // records of the instrument classes, narrowed by the other words
    ExactProject = 2, // the query names a catalogue project
    ExactTitle = 3,   // the query names a source title, or a folder above a source's project folder
};

// From this many keyed matches on, a title's sources are not listed: the
// statement tests each source against the ids stored under the title's key,
// in the order of its leading keys, and ends once the limit is filled.
constexpr std::size_t titleScanFrom = 256;

// The valid ids (validRecordId) stored under one title or folder key, in
// memory for a test per source that is cheaper than SQLite's IN over
// thousands of text values.
class KeyedSourceIds {
public:
    // Throws with SQLite's message when the read fails.
    KeyedSourceIds(sqlite3* db, const std::string& key, bool folder);
    bool contains(std::string_view id) const;
    std::size_t size() const { return size_; }
    // The key the ids were read under, and whether it is a folder key.
    const std::string& key() const { return key_; }
    bool folder() const { return folder_; }

private:
    // Two words each, the bytes in order. No valid id is sixteen zero bytes,
    // which mark a free slot.
    using Words = std::pair<std::uint64_t, std::uint64_t>;
    static Words words(std::string_view id);
    std::size_t firstSlot(const Words& id) const;
    // Open addressing over a table at most half full, its size a power of
    // two: the ordered pass tests tens of thousands of sources, each with a
    // probe or two.
    std::vector<Words> slots_;
    std::size_t size_ = 0;
    std::string key_;
    bool folder_ = false;
};

struct QueryIntent {
    QueryMode mode = QueryMode::PlainText;
    std::string project;                // ExactProject: the name as stored
    std::vector<std::string> sourceIds; // ExactTitle: sorted, distinct
    // ExactTitle of many sources: every source whose id is stored under the
    // title's key matches too, and sourceIds holds only the matches the keys
    // do not answer for (pending sources).
    std::shared_ptr<const KeyedSourceIds> keyedIds;
    std::vector<InstrumentClass> classes;     // Instrument
    std::vector<std::string> terms;           // Instrument: tokens that are not intent words, in order
    std::vector<std::string> instrumentWords; // Instrument: words a matching full mix must mention
};

// Without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string trimQuery(std::string text);

// Exactly 16 bytes of 0-9 and a-f.
bool validRecordId(std::string_view id);

// The words that describe a request rather than the material.
bool isIntentWord(std::string_view token);

// The tokens under which titles compare: the stem of an audio file name,
// cleaned like a project name, without a leading track number and without
// trailing "project" or "session" words.
std::vector<std::string> titleIdentity(std::string text);

// The first stored project name equal to q ignoring ASCII case, or with the
// same tokens. Throws with SQLite's message when the read fails.
std::optional<std::string> exactProjectName(sqlite3* db, const std::string& q);

// Sources whose title matches q, else sources kept in a folder of that title
// above their project folder; sorted and distinct. Throws like
// exactProjectName.
std::vector<std::string> exactTitleSourceIds(sqlite3* db, const std::string& q);

// The same matches, with those of a key held by many sources left to the
// statement: then keyedIds is set and ids holds only the matches of pending
// sources. All of them are listed when they would be more than SQLite takes
// parameters, so that such a statement fails to prepare as it always has.
struct TitleMatches {
    std::vector<std::string> ids;
    std::shared_ptr<const KeyedSourceIds> keyedIds;
};
TitleMatches exactTitleMatches(sqlite3* db, const std::string& q);

// While alive, the SQL function `name`(id) on the connection: 1 for a text
// id among the keyed ids, else 0.
class KeyedTitleSources {
public:
    static constexpr const char* name = "tarq_keyed_title_source";

    // Throws with SQLite's message when the registration fails.
    KeyedTitleSources(sqlite3* db, std::shared_ptr<const KeyedSourceIds> ids);
    ~KeyedTitleSources();
    KeyedTitleSources(const KeyedTitleSources&) = delete;
    KeyedTitleSources& operator=(const KeyedTitleSources&) = delete;

private:
    sqlite3* db_;
};

// Classifies the query; reads the catalogue for the exact project and title
// tests.
QueryIntent queryIntent(sqlite3* db, const std::string& query);

} // namespace tarq::catalogue
