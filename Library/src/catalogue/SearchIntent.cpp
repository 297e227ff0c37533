/*
 * Turns a search query into a QueryIntent: an exact project, an exact title, an instrument request
 * or plain text. queryIntent trims and tokenises the query, then tries the project lookup, the
 * title lookup and the instrument words in that order, except that an unquoted query made up
 * wholly of intent words goes straight to the instrument result. Both lookups combine keys stored
 * in the database with a direct reading of the sources those keys do not answer for. When a title
 * key holds many sources, a hash table of their ids is returned in place of a list, and
 * KeyedTitleSources exposes that table to SQL as a function on the connection.
 */
#include "SearchIntent.h"

#include "CatalogueImpl.h"
#include "IndexWalk.h"
#include "PathInfo.h"
#include "Records.h"
#include "SearchKeys.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unordered_set>

namespace tarq::catalogue {

using platform::lower;
using platform::tokens;
namespace {

const std::unordered_set<std::string_view>& intentWords() {
    static const std::unordered_set<std::string_view> words = {
        "me",       "my",      "playing",    "play",       "recording",   "recordings",  "take",         "takes",
        "clip",     "clips",   "stem",       "stems",      "loop",        "loops",       "resample",     "resamples",
        "source",   "audio",   "isolated",   "instrument", "instruments", "performance", "performances", "electric",
        "acoustic", "upright", "guitar",     "synth",      "synthesizer", "sub",         "808",          "bass",
        "drum",     "drums",   "percussion", "vocal",      "vocals",      "vox"};
    return words;
}

// Each value is a separate bit, so familiesOf can OR several families into one mask and zero means
// that no instrument was named.
enum Family : unsigned { BassFamily = 1, SynthFamily = 2, GuitarFamily = 4, DrumFamily = 8, VocalFamily = 16 };

// Compares whole tokens, case included, so the caller must pass them lower-cased. The tokens
// "electric" and "bass" give 4 | 1 = 5.
unsigned familiesOf(const std::vector<std::string>& toks) {
    struct Trigger {
        std::string_view word;
        Family family;
    };
    // "pbass" is a trigger but not one of the intent words. A query holding it therefore still
    // gets the name lookups, and the word stays among the terms if the query ends as an instrument
    // request.
    static constexpr std::array<Trigger, 16> triggers = {{{"bass", BassFamily},
                                                          {"synth", SynthFamily},
                                                          {"synthesizer", SynthFamily},
                                                          {"sub", SynthFamily},
                                                          {"808", SynthFamily},
                                                          {"guitar", GuitarFamily},
                                                          {"electric", GuitarFamily},
                                                          {"acoustic", GuitarFamily},
                                                          {"upright", GuitarFamily},
                                                          {"pbass", GuitarFamily},
                                                          {"drum", DrumFamily},
                                                          {"drums", DrumFamily},
                                                          {"percussion", DrumFamily},
                                                          {"vocal", VocalFamily},
                                                          {"vocals", VocalFamily},
                                                          {"vox", VocalFamily}}};
    unsigned present = 0;
    for (const std::string& token : toks) {
        for (const Trigger& trigger : triggers)
            if (token == trigger.word) present |= trigger.family;
    }
    return present;
}

// The order of the tests decides when several families are present. Bass with synth (1 | 2 = 3)
// becomes SynthBass and is tested before bass with guitar (1 | 4 = 5). Bass with drums (1 | 8 = 9)
// falls to the plain bass branch and the drums are ignored. The last branch takes whatever is left
// as guitar, so families must not be zero.
void setInstrumentClasses(unsigned families, QueryIntent& intent) {
    using C = InstrumentClass;
    const auto set = [&](std::vector<C> classes, std::vector<std::string> words) {
        intent.classes = std::move(classes);
        intent.instrumentWords = std::move(words);
    };
    if ((families & BassFamily) && (families & SynthFamily)) set({C::SynthBass}, {"bass", "synth"});
    else if ((families & BassFamily) && (families & GuitarFamily)) set({C::BassGuitar}, {"bass", "guitar"});
    else if (families & BassFamily) set({C::BassGuitar, C::SynthBass, C::Bass}, {"bass"});
    else if (families & DrumFamily) set({C::Drums}, {"drum"});
    else if (families & VocalFamily) set({C::Vocals}, {"vocal"});
    else if (families & SynthFamily) set({C::Synth}, {"synth"});
    else set({C::Guitar}, {"guitar"});
}

// Tests ASCII digits only; an empty string passes too.
bool onlyDigits(const std::string& token) {
    return std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Sources the stored keys do not answer for: those marked pending, and those
// without an id (which cannot be keyed).
// The last column tells whether the source's title is to be worked out too.
constexpr const char* unkeyedSources =
    "SELECT s.rowid, s.id, s.name, s.path, s.project, 1 FROM source_search_pending q "
    "JOIN sources s ON s.id = q.source_id "
    "UNION ALL SELECT rowid, id, name, path, project, 1 FROM sources WHERE id IS NULL";
// Every source, for its folder keys, and the unkeyed ones for their titles
// too.
constexpr const char* allSources = "SELECT s.rowid, s.id, s.name, s.path, s.project, s.id IS NULL OR EXISTS "
                                   "(SELECT 1 FROM source_search_pending q WHERE q.source_id = s.id) FROM sources s";

} // namespace

std::string trimQuery(std::string text) {
    constexpr std::string_view space = " \t\r\n";
    const std::size_t first = text.find_first_not_of(space);
    // Text made up only of blanks has no first character to keep and gives an empty string.
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Upper-case digits are refused. KeyedSourceIds packs the ids that pass here into two 8-byte
// words, so the length must stay 16 and zero bytes must stay excluded, because an all-zero pair
// marks a free slot.
bool validRecordId(std::string_view id) {
    return id.size() == 16 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isIntentWord(std::string_view token) { return intentWords().contains(token); }

// The extension has to go before the cleaning and splitting, or it would end up as a token and
// hide a trailing "project" or "session". Tokens "03", "night", "session" come out as just
// "night".
std::vector<std::string> titleIdentity(std::string text) {
    text = normalizeApostrophes(std::move(text));
    if (hasAudioExtension(std::filesystem::path(text))) text = std::filesystem::path(text).stem().string();
    std::vector<std::string> toks = tokens(cleanProjectName(std::move(text)));
    // Removes one leading number at most: "01", "02", "intro" keeps "02". The size test, here and
    // for the trailing words, keeps a title such as "808" or "project" from losing its only token.
    if (toks.size() > 1 && onlyDigits(toks.front())) toks.erase(toks.begin());
    while (toks.size() > 1 && (toks.back() == "project" || toks.back() == "session")) toks.pop_back();
    return toks;
}

std::optional<std::string> exactProjectName(sqlite3* db, const std::string& q) {
    const std::vector<std::string> qt = tokens(q);
    // Without tokens the comparison runs over every distinct project name instead of the keys.
    // queryIntent returns before calling this for such a query, so only other callers get here.
    if (qt.empty()) {
        const std::string lowered = lower(q);
        Statement statement(db, "SELECT DISTINCT project FROM sources");
        while (statement.step()) {
            std::string project = statement.columnText(0);
            if (lower(project) == lowered || tokens(project) == qt) return project;
        }
        return std::nullopt;
    }
    // With tokens in the query, equal lower-cased text means equal tokens, so
    // the token key alone decides. The distinct names used to be read in
    // table order, each where it first occurs: the first match is the
    // project of the matching source that comes first in the table.
    std::optional<std::int64_t> firstRow;
    std::optional<std::string> project;
    {
        // The join skips keys whose source no longer exists, and the order by rowid yields the
        // earliest keyed match.
        Statement keyed(db, "SELECT s.rowid, s.project FROM source_search_keys k JOIN sources s ON s.id = k.source_id "
                            "WHERE k.project_key = ?1 ORDER BY s.rowid LIMIT 1");
        keyed.bind(1, identityKey(qt));
        if (keyed.step()) {
            firstRow = keyed.columnInt64(0);
            project = keyed.columnText(1);
        }
    }
    Statement unkeyed(db, unkeyedSources);
    while (unkeyed.step()) {
        const std::int64_t row = unkeyed.columnInt64(0);
        // The unkeyed rows come in no set order, so the lowest row so far is tracked. With a keyed
        // match at row 40, unkeyed matches at 12 and then 7 each replace it, while row 55 is
        // skipped without being tokenised.
        if (firstRow && row >= *firstRow) continue;
        std::string name = unkeyed.columnText(4);
        if (tokens(name) != qt) continue;
        firstRow = row;
        project = std::move(name);
    }
    return project;
}

namespace {

// The title matches, the keyed ones read until `bound` of them are found.
struct CollectedTitles {
    std::vector<std::string> unkeyed; // of pending sources and those without an id
    std::vector<std::string> keyed;
    bool folder = false;  // no source has the title: the matches by folder
    bool bounded = false; // the keyed read stopped at the bound
};

// Expects a non-empty target and the key that identityKey makes of it. One pass over the unkeyed
// sources gathers title and folder matches side by side, because whether folders count is known
// only after the keyed titles have been read.
CollectedTitles collectTitles(sqlite3* db, const std::vector<std::string>& target, const std::string& key,
                              std::size_t bound) {
    std::vector<std::string> titles;
    std::vector<std::string> folders;
    // The folder keys are rows of source_title_order: while it is not there
    // (a file that cannot be written yet lost it), every source is worked out
    // here.
    const bool folderRows = platform::tableExists(db, "source_title_order");
    {
        IdentityCache identities;
        Statement unkeyed(db, folderRows ? unkeyedSources : allSources);
        while (unkeyed.step()) {
            std::string id = unkeyed.columnText(1);
            if (!validRecordId(id)) continue;
            // Column 5 is 0 for a source whose title the stored keys already cover; such a row is
            // here only for its folders. After a title match the folders need no look, since a
            // single title match discards all folder matches.
            if (unkeyed.columnInt64(5) == 1 && titleIdentity(unkeyed.columnText(2)) == target) {
                titles.push_back(std::move(id));
                continue;
            }
            const std::vector<std::string> above = folderKeys(unkeyed.columnText(3), unkeyed.columnText(4), identities);
            if (std::find(above.begin(), above.end(), key) != above.end()) folders.push_back(std::move(id));
        }
    }
    CollectedTitles collected;
    const auto keyed = [&](const char* sql) {
        Statement statement(db, sql);
        statement.bind(1, key);
        while (collected.keyed.size() < bound && statement.step()) {
            std::string id = statement.columnText(0);
            if (validRecordId(id)) collected.keyed.push_back(std::move(id));
        }
        // Also true when exactly `bound` ids exist and none remain: 256 matches at a bound of 256
        // count as bounded. Ids that fail validRecordId do not count towards it.
        collected.bounded = collected.keyed.size() >= bound;
    };
    keyed("SELECT k.source_id FROM source_search_keys k JOIN sources s ON s.id = k.source_id WHERE k.title_key = ?1");
    // Folder matches count only while no title matched at all.
    if (titles.empty() && collected.keyed.empty()) {
        collected.folder = true;
        // Without the table, the pass above has already worked out the folders of every source.
        // Nothing is read here, and bounded stays false from the title read, so exactTitleMatches
        // lists those matches in full.
        if (folderRows)
            keyed("SELECT f.source_id FROM source_title_order f JOIN sources s ON s.id = f.source_id "
                  "WHERE f.key_kind = " TARQ_SQL_KEY_FOLDER " AND f.search_key = ?1");
    }
    collected.unkeyed = std::move(collected.folder ? folders : titles);
    return collected;
}

// std::unique drops only neighbouring equals, hence the sort first.
void sortDistinct(std::vector<std::string>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

} // namespace

std::vector<std::string> exactTitleSourceIds(sqlite3* db, const std::string& q) {
    const std::vector<std::string> target = titleIdentity(q);
    if (target.empty()) return {};
    CollectedTitles collected = collectTitles(db, target, identityKey(target), SIZE_MAX);
    std::vector<std::string>& result = collected.unkeyed;
    std::move(collected.keyed.begin(), collected.keyed.end(), std::back_inserter(result));
    sortDistinct(result);
    // result is a reference into collected, so a plain return would copy the vector.
    return std::move(result);
}

TitleMatches exactTitleMatches(sqlite3* db, const std::string& q) {
    const std::vector<std::string> target = titleIdentity(q);
    if (target.empty()) return {};
    const std::string key = identityKey(target);
    CollectedTitles collected = collectTitles(db, target, key, titleScanFrom);
    TitleMatches matches;
    matches.ids = std::move(collected.unkeyed);
    if (!collected.bounded) {
        std::move(collected.keyed.begin(), collected.keyed.end(), std::back_inserter(matches.ids));
        sortDistinct(matches.ids);
        return matches;
    }
    sortDistinct(matches.ids);
    // The keyed ids collected so far are only a part of the matches and are left behind; this
    // reads the complete set, from the title keys or the folder keys, whichever matched.
    auto keyed = std::make_shared<const KeyedSourceIds>(db, key, collected.folder);
    // The main statement binds its kind and its limit besides the ids. The
    // keyed ids are at least the keyed matches (some may name no source): with
    // room for all of them, a statement that listed every match would have
    // prepared.
    const auto variables = static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
    // Passing -1 to sqlite3_limit reads the limit without changing it. At a limit of 32766, 32760
    // keyed ids and 5 others need 32767 parameters, so the full list is returned instead.
    if (keyed->size() + matches.ids.size() + 2 > variables) return {exactTitleSourceIds(db, q), nullptr};
    matches.keyedIds = std::move(keyed);
    return matches;
}

// Gathers the ids first, because the table is sized from their number and never grows afterwards.
KeyedSourceIds::KeyedSourceIds(sqlite3* db, const std::string& key, bool folder) : key_(key), folder_(folder) {
    Statement statement(db, folder ? "SELECT source_id FROM source_title_order WHERE key_kind = " TARQ_SQL_KEY_FOLDER
                                     " AND search_key = ?1"
                                   : "SELECT source_id FROM source_search_keys WHERE title_key = ?1");
    statement.bind(1, key);
    std::vector<Words> ids;
    while (statement.step()) {
        // The bytes that a listed id would have had.
        const std::string_view id = statement.columnTextView(0);
        if (validRecordId(id)) ids.push_back(words(id));
    }
    // 8 ids fit the initial 16 slots; 300 ids need at least 600 and get 1024. The power of two
    // lets a bit mask wrap the slot index, and the free half guarantees that every probe comes to
    // an end.
    std::size_t slots = 16;
    while (slots < 2 * ids.size()) slots *= 2;
    slots_.assign(slots, Words{0, 0});
    for (const Words& id : ids) {
        std::size_t slot = firstSlot(id);
        while (slots_[slot] != Words{0, 0} && slots_[slot] != id) slot = (slot + 1) & (slots_.size() - 1);
        // An id already in the table is not counted again, so size_ is the number of distinct ids.
        if (slots_[slot] == id) continue;
        slots_[slot] = id;
        ++size_;
    }
}

bool KeyedSourceIds::contains(std::string_view id) const {
    // words reads sixteen bytes unchecked, so any other length must be turned away first.
    if (id.size() != 16) return false;
    const Words wanted = words(id);
    // Follows the same probe sequence as the constructor. Nothing is ever removed from the table,
    // so a free slot proves that the id was not stored further along.
    for (std::size_t slot = firstSlot(wanted);; slot = (slot + 1) & (slots_.size() - 1)) {
        if (slots_[slot] == wanted) return true;
        if (slots_[slot] == Words{0, 0}) return false;
    }
}

std::size_t KeyedSourceIds::firstSlot(const Words& id) const {
    // The ids are hexadecimal text: each byte holds four bits of chance,
    // spread over the whole word before the low bits pick the slot.
    std::uint64_t h = (id.first ^ (id.second * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    // The multiplications carry differences upwards only; the shift brings the high bits back down
    // to where the mask picks the slot.
    h ^= h >> 31;
    return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

// Packs the first byte highest: "0123456789abcdef" gives 0x3031323334353637 and
// 0x3839616263646566. The unsigned cast keeps bytes from 0x80 up from being sign-extended over the
// bytes already packed.
KeyedSourceIds::Words KeyedSourceIds::words(std::string_view id) {
    Words w{0, 0};
    for (std::size_t i = 0; i < 8; ++i) {
        w.first = w.first << 8 | static_cast<unsigned char>(id[i]);
        w.second = w.second << 8 | static_cast<unsigned char>(id[i + 8]);
    }
    return w;
}

namespace {

using SharedIds = std::shared_ptr<const KeyedSourceIds>;

void testKeyedSource(sqlite3_context* context, int, sqlite3_value** values) {
    const auto& ids = *static_cast<const SharedIds*>(sqlite3_user_data(context));
    // A source id compares equal to a listed text only when it is text too.
    bool found = false;
    if (sqlite3_value_type(values[0]) == SQLITE_TEXT) {
        // The text is fetched before its length, since fetching it may convert the value and
        // change the byte count.
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
        found = ids->contains({text, static_cast<std::size_t>(sqlite3_value_bytes(values[0]))});
    }
    sqlite3_result_int(context, found ? 1 : 0);
}

// SQLITE_DIRECTONLY keeps the function out of triggers, views and other schema expressions.
// Registration and removal share these flags because SQLite tells functions apart by name,
// argument count and text encoding.
constexpr int keyedSourceFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;

} // namespace

KeyedTitleSources::KeyedTitleSources(sqlite3* db, std::shared_ptr<const KeyedSourceIds> ids) : db_(db) {
    // SQLite holds a share of the ids from here and lets it go with the
    // function (on failure at once): no statement can reach ids that are gone.
    const int code =
        sqlite3_create_function_v2(db, name, 1, keyedSourceFlags, new SharedIds(std::move(ids)), testKeyedSource,
                                   nullptr, nullptr, [](void* data) { delete static_cast<SharedIds*>(data); });
    if (code != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

// Null callbacks remove the function, so the connection must still be open here. The name is
// fixed, so keep one object per connection at a time: a second would replace the first one's
// function, and the destructor of either removes it.
KeyedTitleSources::~KeyedTitleSources() {
    sqlite3_create_function_v2(db_, name, 1, keyedSourceFlags, nullptr, nullptr, nullptr, nullptr, nullptr);
}

QueryIntent queryIntent(sqlite3* db, const std::string& query) {
    QueryIntent intent;
    std::string q = normalizeApostrophes(trimQuery(query));
    bool quoted = false;
    // The size test keeps a lone quotation mark from serving as both the opening and the closing
    // one.
    if (q.size() >= 2 && q.front() == '"' && q.back() == '"') {
        quoted = true;
        q = trimQuery(q.substr(1, q.size() - 2));
    }
    const std::vector<std::string> toks = tokens(q);
    if (toks.empty()) return intent;

    const unsigned families = familiesOf(toks);
    const bool instrumentRequest = families != 0;
    // "bass guitar" consists of intent words only and is read as an instrument request even if a
    // project bears that name; in quotation marks it is looked up as a name. "my takes" names no
    // instrument, so it is looked up as well.
    const bool onlyIntentWords = instrumentRequest && std::all_of(toks.begin(), toks.end(),
                                                                  [](const std::string& t) { return isIntentWord(t); });

    const std::optional<std::string> project = exactProjectName(db, q);
    if (quoted || !onlyIntentWords) {
        if (project) {
            intent.mode = QueryMode::ExactProject;
            intent.project = *project;
            return intent;
        }
        TitleMatches matches = exactTitleMatches(db, q);
        // ids can be empty while keyedIds is set, when every match comes from the stored keys, so
        // both have to be tested.
        if (!matches.ids.empty() || matches.keyedIds) {
            intent.mode = QueryMode::ExactTitle;
            intent.sourceIds = std::move(matches.ids);
            intent.keyedIds = std::move(matches.keyedIds);
            return intent;
        }
    }
    if (!instrumentRequest) return intent;

    intent.mode = QueryMode::Instrument;
    setInstrumentClasses(families, intent);
    // For the tokens "funky", "upright", "bass", "take" the families are 5, the class is
    // BassGuitar, and only "funky" remains as a term.
    for (const std::string& token : toks)
        if (!isIntentWord(token)) intent.terms.push_back(token);
    return intent;
}

} // namespace tarq::catalogue
