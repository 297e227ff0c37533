// SampleLibrary::search: one parameterised statement per query intent over
// the record query, each row stamped with its result group and match reason,
// and for instrument requests an optional reserve of matching full mixes.

#include "ArrangementRole.h"
#include "CatalogueImpl.h"
#include "RecordQuery.h"
#include "SearchIntent.h"
#include "SearchKeys.h"
#include "SearchOrder.h"
#include "SearchPlan.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace tarq {

using platform::lower;
using platform::tokens;
namespace {

using catalogue::QueryIntent;
using catalogue::QueryMode;

constexpr const char* separator = " \xC2\xB7 ";

constexpr std::uint64_t largestLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

struct QueryBinding {
    bool isInteger = false;
    std::int32_t integerValue = 0;
    std::string text;
};

// The record query with conditions, an ordering and a limit; caller values
// only ever travel as numbered parameters.
class QueryBuilder {
public:
    using Join = catalogue::SearchStatement;
    explicit QueryBuilder(Join join = Join::SourcesFirst, bool kindCondition = false, bool originalsOnly = false)
        : sql_(join == Join::SourcesFirst   ? catalogue::recordQuerySourcesFirst
               : join == Join::RecordsFirst ? catalogue::recordQuery
               : join == Join::PickedRows   ? pickedRowsHead(kindCondition, originalsOnly)
               : join == Join::SearchOrder  ? searchOrderHead(kindCondition)
                                            : titleOrderHead(kindCondition)),
          pickedRows_(join != Join::SourcesFirst && join != Join::RecordsFirst),
          provenanceJoined_((join == Join::PickedRows && originalsOnly) || join == Join::SearchOrder ||
                            join == Join::TitleOrder) {}

    // Whether the join itself keeps only original material.
    bool provenanceJoined() const { return provenanceJoined_; }

    std::string integer(std::int32_t value) {
        bindings_.push_back({true, value, {}});
        return placeholder();
    }
    std::string text(std::string value) {
        bindings_.push_back({false, 0, std::move(value)});
        return placeholder();
    }
    void condition(const std::string& text) {
        sql_ += conditions_++ == 0 ? "WHERE " : "AND ";
        sql_ += text;
        sql_ += ' ';
    }
    // For picked rows the records read whole are sorted by recordOrdering
    // when given, else by ordering, as the rows were picked.
    void orderAndLimit(const char* ordering, std::uint64_t limit, const char* recordOrdering = nullptr) {
        sql_ += ordering;
        sql_ += " LIMIT ";
        sql_ += integer(static_cast<std::int32_t>(std::min(limit, largestLimit)));
        // Every placeholder lies in the inner statement, so they stay in
        // binding order.
        if (pickedRows_)
            sql_ = std::string(catalogue::recordQueryRecordsFirst) + "WHERE r.rowid IN (" + sql_ + ") " +
                   (recordOrdering ? recordOrdering : ordering);
    }

    // Steps the statement, handing each row's record to take.
    template <typename Take>
    void run(sqlite3* db, Take&& take) const {
        catalogue::Statement statement(db, preparedText(db));
        if (sqlite3_bind_parameter_count(statement.get()) != static_cast<int>(bindings_.size()))
            throw std::logic_error("search statement placeholders do not match their bindings");
        for (std::size_t i = 0; i < bindings_.size(); ++i) {
            const int number = static_cast<int>(i + 1);
            const QueryBinding& binding = bindings_[i];
            if (binding.isInteger) sqlite3_bind_int(statement.get(), number, binding.integerValue);
            else sqlite3_bind_text(statement.get(), number, binding.text.c_str(), -1, SQLITE_TRANSIENT);
        }
        while (statement.step()) take(catalogue::readRecord(statement));
    }

private:
    // The picked rows' head: "SELECT r.rowid FROM " and the joins that give
    // the record r and its source s, then the override o when asked for and
    // the provenance p. Originals only: "coalesce(p.provenance,1)=0" holds
    // exactly when an inventory row of the path says 0 (the path is its key),
    // and as a join on both columns the lookup is answered by
    // provenance_path_class_idx.
    static std::string rowsHead(const char* joined, bool overrides, bool originalsOnly) {
        std::string head = std::string("SELECT r.rowid FROM ") + joined;
        if (overrides)
            head += "LEFT JOIN record_kind_overrides o ON o.source_id=r.source_id AND o.start_frame=r.start_frame "
                    "AND o.end_frame=r.end_frame AND o.content_digest=s.content_digest ";
        return head + (originalsOnly ? "CROSS JOIN provenance_inventory p ON p.path=s.path AND "
                                       "p.provenance=" TARQ_SQL_PROVENANCE_ORIGINAL " "
                                     : "LEFT JOIN provenance_inventory p ON p.path=s.path ");
    }

    static std::string pickedRowsHead(bool kindCondition, bool originalsOnly) {
        return rowsHead("sources s CROSS JOIN records r ON r.source_id=s.id ", kindCondition, originalsOnly);
    }

    static std::string searchOrderHead(bool overrides) {
        return rowsHead("record_search_order d CROSS JOIN records r ON r.id=d.record_id "
                        "CROSS JOIN sources s ON s.id=r.source_id ",
                        overrides, true);
    }

    static std::string titleOrderHead(bool overrides) {
        return rowsHead("source_title_order t CROSS JOIN sources s ON s.id=t.source_id "
                        "CROSS JOIN records r ON r.source_id=s.id ",
                        overrides, true);
    }

    std::string placeholder() const { return "?" + std::to_string(bindings_.size()); }

    // The statement with bare "?" placeholders: each takes the next number,
    // and every placeholder is written in the order its binding was added, so
    // each keeps its binding's number. Numbered ones ("?7") have SQLite look
    // their names up in a list once per use while generating code, quadratic
    // in a title query's hundreds of source ids. More bindings than SQLite
    // accepts keep the numbered text, so that preparing fails as it always
    // has. No constant part of the SQL holds a "?".
    std::string preparedText(sqlite3* db) const {
        if (bindings_.size() > static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1)))
            return sql_;
        std::string text;
        text.reserve(sql_.size());
        for (std::size_t i = 0; i < sql_.size(); ++i) {
            text += sql_[i];
            if (sql_[i] == '?')
                while (i + 1 < sql_.size() && sql_[i + 1] >= '0' && sql_[i + 1] <= '9') ++i;
        }
        return text;
    }

    std::string sql_;
    bool pickedRows_ = false;
    bool provenanceJoined_ = false;
    std::vector<QueryBinding> bindings_;
    int conditions_ = 0;
};

// The provenance of the path, Review where the inventory has no row.
#define TARQ_PROVENANCE_KEY "coalesce(p.provenance," TARQ_SQL_PROVENANCE_REVIEW ")"
constexpr const char* originalOnly = TARQ_PROVENANCE_KEY "=" TARQ_SQL_PROVENANCE_ORIGINAL;
constexpr const char* originalOrReview =
    TARQ_PROVENANCE_KEY " IN (" TARQ_SQL_PROVENANCE_ORIGINAL "," TARQ_SQL_PROVENANCE_REVIEW ")";

void kindAndProvenance(QueryBuilder& query, std::optional<SampleKind> kind, bool includeReview) {
    if (kind) query.condition("coalesce(o.kind,r.kind)=" + query.integer(static_cast<std::int32_t>(*kind)));
    if (!query.provenanceJoined()) query.condition(includeReview ? originalOrReview : originalOnly);
}

void likeSearchText(QueryBuilder& query, const std::string& word, const char* column = "r.search_text") {
    query.condition(std::string(column) + " LIKE " + query.text("%" + word + "%"));
}

std::string joined(const std::vector<std::string>& placeholders) {
    std::string text;
    for (const std::string& placeholder : placeholders) {
        if (!text.empty()) text += ',';
        text += placeholder;
    }
    return text;
}

// Rows equal in every key keep the order they have always come in: the order
// in which the record-first join used to read them, which the source-first
// join no longer does. The last keys say it: records in table order for
// plain text and projects; for the statements that began at a source index,
// that index's order (class, role or id, then the source's row), then the
// record's row.
// The instrument keys lead with the expressions of sources_instrument_order_idx.
#define TARQ_INSTRUMENT_LEAD                                                                                           \
    "ORDER BY " TARQ_INSTRUMENT_GROUP("s.") "," TARQ_INSTRUMENT_ROLE_RANK("s.") ",s.instrument_confidence DESC,"
#define TARQ_INSTRUMENT_TAIL "s.project COLLATE NOCASE,r.display_name COLLATE NOCASE,s.instrument_class,s.rowid,r.rowid"
// The exact keys lead with the expressions of sources_exact_order_idx.
#define TARQ_EXACT_LEAD "ORDER BY " TARQ_EXACT_GROUP("s.") "," TARQ_EXACT_ROLE_RANK("s.") ","
#define TARQ_EXACT_KEYS TARQ_EXACT_LEAD TARQ_PROVENANCE_KEY ",s.project COLLATE NOCASE,r.display_name COLLATE NOCASE"

constexpr const char* instrumentOrder = TARQ_INSTRUMENT_LEAD TARQ_PROVENANCE_KEY "," TARQ_INSTRUMENT_TAIL;
// Without the records under review every row has provenance 0, so that key
// orders nothing; left out, the index gives the order up to the project and
// the scan ends once the limit is filled.
constexpr const char* instrumentOrderOriginals = TARQ_INSTRUMENT_LEAD TARQ_INSTRUMENT_TAIL;

constexpr const char* projectOrder = TARQ_EXACT_KEYS ",r.rowid";

constexpr const char* titleOrder = TARQ_EXACT_KEYS ",s.id,r.rowid";
// Originals only, as for instruments: the provenance key orders nothing.
constexpr const char* titleOrderOriginals =
    TARQ_EXACT_LEAD "s.project COLLATE NOCASE,r.display_name COLLATE NOCASE,s.id,r.rowid";

// The same keys as source_title_order holds them, in its key's order up to
// the project, for the sources it keeps in step.
constexpr const char* titleOrderRows =
    "ORDER BY t.exact_group,t.exact_rank,t.project,r.display_name COLLATE NOCASE,s.id,r.rowid";

#undef TARQ_INSTRUMENT_LEAD
#undef TARQ_INSTRUMENT_TAIL
#undef TARQ_EXACT_KEYS
#undef TARQ_EXACT_LEAD

constexpr const char* plainOrder =
    "ORDER BY " TARQ_PLAIN_ROLE_RANK("s.") "," TARQ_PROVENANCE_KEY
                                           ",s.project COLLATE NOCASE,r.display_name COLLATE NOCASE,r.rowid";
// The same keys as stored in record_search_order, whose key gives them up to
// the record's row; without the records under review the provenance key
// orders nothing.
constexpr const char* searchOrderOriginals = "ORDER BY d.role_rank,d.project,d.display_name,r.rowid";
// And the instrument keys, given by record_search_order_instrument_idx up to
// the rows of source and record.
constexpr const char* instrumentSearchOrderOriginals =
    "ORDER BY d.instrument_group,d.instrument_rank,d.instrument_confidence DESC,d.project,d.display_name,"
    "d.instrument_class,s.rowid,r.rowid";

// Full mixes: roles 5, 6 and 7 in that order. The role rank is the
// expression of sources_full_mix_order_idx, which also picks the full mixes
// (a rank below 3), so that they are read in order from that index.
constexpr const char* fullMixCondition = "(" TARQ_FULL_MIX_RANK("s.") ")<3";
#define TARQ_FULL_MIX_TAIL "s.project COLLATE NOCASE,r.display_name COLLATE NOCASE,s.asset_role,s.rowid,r.rowid"
constexpr const char* fullMixOrder =
    "ORDER BY " TARQ_FULL_MIX_RANK("s.") "," TARQ_PROVENANCE_KEY "," TARQ_FULL_MIX_TAIL;
constexpr const char* fullMixOrderOriginals = "ORDER BY " TARQ_FULL_MIX_RANK("s.") "," TARQ_FULL_MIX_TAIL;
#undef TARQ_FULL_MIX_TAIL
#undef TARQ_PROVENANCE_KEY

// The record's search text and the words of its effective kind.
constexpr const char* searchTextWithKindWords =
    "(r.search_text||' '||CASE coalesce(o.kind,r.kind) WHEN 0 THEN 'original' WHEN 1 THEN 'loop' "
    "WHEN 2 THEN 'one shot oneshot' WHEN 3 THEN 'stem' WHEN 4 THEN 'recording take' ELSE '' END) LIKE ";

bool inSomeKindWords(const std::string& token) {
    static constexpr std::string_view kindWords[] = {"original", "loop", "one shot oneshot", "stem", "recording take"};
    return std::any_of(std::begin(kindWords), std::end(kindWords),
                       [&](std::string_view words) { return words.find(token) != std::string_view::npos; });
}

std::int32_t searchGroup(const LibraryRecord& record) {
    if (isWholeArrangementRole(record.assetRole)) return 2;
    if (record.instrumentConfidence < 0.72) return 1;
    if (record.assetConfidence < 0.55 || record.assetRole == AudioAssetRole::UnknownAsset) return 1;
    return 0;
}

std::string instrumentMatchReason(const LibraryRecord& record) {
    if (isWholeArrangementRole(record.assetRole))
        return std::string(audioAssetRoleName(record.assetRole)) + separator +
               "included because full-mix searching is enabled";
    if (record.assetRole == AudioAssetRole::Stem)
        return std::string("Isolated ") + instrumentClassName(record.instrumentClass) + " stem";
    return record.instrumentReason.empty() ? "Instrument classification match" : record.instrumentReason;
}

// Whether record_search_order answers for every record: it is kept by all
// its triggers, and no record lacks the id it is keyed by.
bool searchOrderReadable(sqlite3* db) {
    if (!catalogue::searchOrderKept(db)) return false;
    catalogue::Statement statement(db, "SELECT NOT EXISTS (SELECT 1 FROM records WHERE id IS NULL)");
    return statement.step() && statement.columnInt64(0) == 1;
}

void mainMatches(sqlite3* db, const QueryIntent& intent, const std::string& query, std::uint64_t limit,
                 std::optional<SampleKind> kind, bool includeReview, std::vector<LibraryRecord>& out) {
    const std::vector<std::string> plainTokens =
        intent.mode == QueryMode::PlainText ? tokens(query) : std::vector<std::string>{};
    const catalogue::SearchPlan plan = catalogue::chooseSearchPlan(
        {intent.mode, kind.has_value(), includeReview, intent.keyedIds != nullptr, intent.sourceIds.size()},
        {[db] { return searchOrderReadable(db); }, [db] { return catalogue::searchOrderKept(db); }});
    const bool searchOrder = plan.statement == QueryBuilder::Join::SearchOrder;
    const bool titleRows = plan.statement == QueryBuilder::Join::TitleOrder;
    const bool titleScan = plan.titleScan;
    QueryBuilder builder(plan.statement,
                         searchOrder ? std::any_of(plainTokens.begin(), plainTokens.end(), inSomeKindWords)
                                     : kind.has_value(),
                         !includeReview);
    kindAndProvenance(builder, kind, includeReview);
    const char* ordering = plainOrder;
    std::optional<catalogue::KeyedTitleSources> keyedSources;
    switch (intent.mode) {
    case QueryMode::ExactProject:
        builder.condition("lower(s.project)=lower(" + builder.text(intent.project) + ")");
        ordering = projectOrder;
        break;
    case QueryMode::ExactTitle: {
        // A key held by many sources: each source of the pass, or each row
        // read under the key (one may outlive its key), is tested against
        // the key's ids in memory instead of a list of them all.
        std::string keyed;
        if (titleRows) {
            const auto keyKind = intent.keyedIds->folder() ? catalogue::tables::SearchKeyKind::Folder
                                                           : catalogue::tables::SearchKeyKind::Title;
            builder.condition("t.key_kind=" + builder.integer(static_cast<std::int32_t>(keyKind)));
            builder.condition("t.search_key=" + builder.text(intent.keyedIds->key()));
        }
        if (intent.keyedIds) {
            keyedSources.emplace(db, intent.keyedIds);
            keyed = std::string(catalogue::KeyedTitleSources::name) + "(s.id)";
        }
        std::vector<std::string> placeholders;
        for (const std::string& id : intent.sourceIds) placeholders.push_back(builder.text(id));
        // "+" as for instruments: not through the id index.
        const std::string listed = std::string(titleScan ? "+" : "") + "s.id IN (" + joined(placeholders) + ")";
        builder.condition(keyed.empty() ? listed : placeholders.empty() ? keyed : "(" + keyed + " OR " + listed + ")");
        ordering = titleScan && !includeReview ? titleOrderOriginals : titleOrder;
        break;
    }
    case QueryMode::Instrument: {
        std::vector<std::string> placeholders;
        for (InstrumentClass c : intent.classes) placeholders.push_back(builder.integer(static_cast<std::int32_t>(c)));
        if (searchOrder) {
            // Roles 5, 6 and 7 are exactly those of group 2.
            builder.condition("d.instrument_class IN (" + joined(placeholders) + ")");
            builder.condition("d.instrument_group<2");
        } else {
            // The unary "+" keeps SQLite from reading the sources through the
            // class or role index, which would leave every match to be sorted.
            builder.condition("+s.instrument_class IN (" + joined(placeholders) + ")");
            builder.condition("+s.asset_role NOT IN " TARQ_WHOLE_MIX_ROLES);
        }
        // Tested on the record's own text even when read in order: a row of
        // record_search_order, keyed by the plain order, would be looked up
        // for every entry of the index, of any class.
        for (const std::string& term : intent.terms) likeSearchText(builder, term);
        ordering = includeReview ? instrumentOrder : instrumentOrderOriginals;
        break;
    }
    case QueryMode::PlainText:
        for (const std::string& token : plainTokens) {
            // A token (letters, digits, '#': no blank, no wildcard) found in
            // the text, a blank and the kind words lies in one of them; when
            // no kind words hold it, only the record's own text can, and that
            // test needs no other row.
            if (inSomeKindWords(token)) builder.condition(searchTextWithKindWords + builder.text("%" + token + "%"));
            else likeSearchText(builder, token, searchOrder ? "d.search_text" : "r.search_text");
        }
        break;
    }
    if (titleRows) builder.orderAndLimit(titleOrderRows, limit, titleOrderOriginals);
    else if (searchOrder && intent.mode == QueryMode::Instrument)
        builder.orderAndLimit(instrumentSearchOrderOriginals, limit, ordering);
    else if (searchOrder) builder.orderAndLimit(searchOrderOriginals, limit, plainOrder);
    else builder.orderAndLimit(ordering, limit);

    const bool plainReason = !catalogue::trimQuery(query).empty();
    builder.run(db, [&](LibraryRecord record) {
        const std::string role = audioAssetRoleName(record.assetRole);
        switch (intent.mode) {
        case QueryMode::Instrument:
            record.resultGroup = searchGroup(record);
            record.matchReason = instrumentMatchReason(record);
            break;
        case QueryMode::ExactProject:
            record.resultGroup = isWholeArrangementRole(record.assetRole) ? 2 : 0;
            record.matchReason = "Exact project title" + (separator + role);
            break;
        case QueryMode::ExactTitle:
            record.resultGroup = isWholeArrangementRole(record.assetRole) ? 2 : 0;
            record.matchReason = "Exact song/title context" + (separator + role);
            break;
        case QueryMode::PlainText:
            record.resultGroup = 0;
            if (plainReason) record.matchReason = "Metadata match" + (separator + role);
            break;
        }
        out.push_back(std::move(record));
    });
}

std::vector<LibraryRecord> fullMixMatches(sqlite3* db, const QueryIntent& intent, std::optional<SampleKind> kind,
                                          std::uint64_t limit, bool includeReview) {
    std::vector<LibraryRecord> mixes;
    if (limit == 0 || intent.mode != QueryMode::Instrument || intent.instrumentWords.empty()) return mixes;
    QueryBuilder builder(QueryBuilder::Join::PickedRows, kind.has_value(), !includeReview);
    kindAndProvenance(builder, kind, includeReview);
    builder.condition(fullMixCondition);
    for (const std::string& word : intent.instrumentWords) likeSearchText(builder, word);
    for (const std::string& term : intent.terms) likeSearchText(builder, term);
    builder.orderAndLimit(includeReview ? fullMixOrder : fullMixOrderOriginals, limit);
    builder.run(db, [&](LibraryRecord record) {
        record.resultGroup = 2;
        record.matchReason = instrumentMatchReason(record);
        mixes.push_back(std::move(record));
    });
    return mixes;
}

// Full mixes come after every instrument match, and a share of the limit is
// kept for them so that they are not crowded out.
void mergeFullMixes(std::vector<LibraryRecord>& results, std::vector<LibraryRecord>& mixes, std::uint64_t limit) {
    if (results.empty()) {
        std::move(mixes.begin(), mixes.end(), std::back_inserter(results));
        return;
    }
    if (mixes.empty() || limit <= 1) return;
    const std::uint64_t reserve =
        std::min<std::uint64_t>(mixes.size(), std::max<std::uint64_t>(1, std::min<std::uint64_t>(50, limit / 5)));
    if (results.size() > limit - reserve) results.resize(static_cast<std::size_t>(limit - reserve));
    std::move(mixes.begin(), mixes.begin() + static_cast<std::ptrdiff_t>(reserve), std::back_inserter(results));
}

} // namespace

std::vector<LibraryRecord> SampleLibrary::search(const std::string& query, std::uint64_t limit,
                                                 std::optional<SampleKind> kind, bool includeFullMixes,
                                                 bool includeReview) const {
    std::vector<LibraryRecord> results;
    if (!valid() || limit == 0) return results;
    std::lock_guard lock(impl_->mutex);
    try {
        const QueryIntent intent = catalogue::queryIntent(impl_->db.get(), query);
        mainMatches(impl_->db.get(), intent, query, limit, kind, includeReview, results);
        if (intent.mode == QueryMode::Instrument && includeFullMixes) {
            std::vector<LibraryRecord> mixes =
                fullMixMatches(impl_->db.get(), intent, kind, std::min<std::uint64_t>(limit, 50), includeReview);
            mergeFullMixes(results, mixes, limit);
        }
        impl_->lastError.clear();
    } catch (const std::exception& error) {
        impl_->lastError = error.what();
    }
    return results;
}

} // namespace tarq
