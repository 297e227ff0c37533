#pragma once
// The foundry store's own values: its version constants, its enumerations as
// the tables store them, their conversions at the store boundary and the
// composition of SQL text that names them. A statement of the foundry never
// spells one of these values itself; it composes its text from here, once.

#include "platform/store/Sqlite.h"
#include "tarq/AudioClassification.h"
#include "tarq/EditRecipe.h"
#include "tarq/Foundry.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarq::foundry {

// ---- Versions ----------------------------------------------------------------

// foundry_schema_metadata's "schema_version", as text.
inline constexpr const char* kSchemaVersion = "13";
// Written into jobs, assets, features, candidates and every candidate id.
// Candidates and finished jobs of a lower version are requeued by the next
// run, so raising it moves every statement that compares with it.
inline constexpr std::int64_t kAnalyzerVersion = 34;
// The analyzer_version of a job (and asset) not analysed since it was queued.
inline constexpr std::int64_t kNotAnalyzed = 0;

// ---- Stored enumerations -----------------------------------------------------
// Each enumeration is stored as its underlying integer in the columns named
// below. Its values run without a gap from `first` to `last`; `what` names it
// in the error for a value outside them.

template <typename Enum>
struct StoredEnumeration;

// foundry_source_roots.role
template <>
struct StoredEnumeration<SourceRootRole> {
    static constexpr SourceRootRole first = SourceRootRole::ArchiveCorpus;
    static constexpr SourceRootRole last = SourceRootRole::DerivedOutput;
    static constexpr const char* what = "source root role";
};

// foundry_jobs.state and foundry_assets.status
template <>
struct StoredEnumeration<AnalysisJobState> {
    static constexpr AnalysisJobState first = AnalysisJobState::Discovered;
    static constexpr AnalysisJobState last = AnalysisJobState::SourceOffline;
    static constexpr const char* what = "analysis job state";
};

// foundry_candidates.candidate_type and foundry_candidate_order.candidate_type
template <>
struct StoredEnumeration<CandidateType> {
    static constexpr CandidateType first = CandidateType::OneShot;
    static constexpr CandidateType last = CandidateType::CompleteRecording;
    static constexpr const char* what = "candidate type";
};

// foundry_candidates.state and foundry_candidate_order.state
template <>
struct StoredEnumeration<CandidateState> {
    static constexpr CandidateState first = CandidateState::Proposed;
    static constexpr CandidateState last = CandidateState::Rejected;
    static constexpr const char* what = "candidate state";
};

// foundry_assets.rights_state and the rights decisions' previous_state and
// new_state
template <>
struct StoredEnumeration<RightsState> {
    static constexpr RightsState first = RightsState::OwnedOriginal;
    static constexpr RightsState last = RightsState::Unknown;
    static constexpr const char* what = "rights state";
};

// foundry_packs.state
template <>
struct StoredEnumeration<PackState> {
    static constexpr PackState first = PackState::Draft;
    static constexpr PackState last = PackState::Archived;
    static constexpr const char* what = "pack state";
};

// foundry_assets.provenance, as the archive's audio rows store it too
template <>
struct StoredEnumeration<AudioProvenance> {
    static constexpr AudioProvenance first = AudioProvenance::Original;
    static constexpr AudioProvenance last = AudioProvenance::Imported;
    static constexpr const char* what = "audio provenance";
};

// foundry_edit_recipes.snap_mode (its rate_mode keeps any value: one outside
// RecipeRateMode renders as Normal)
template <>
struct StoredEnumeration<RecipeSnapMode> {
    static constexpr RecipeSnapMode first = RecipeSnapMode::None;
    static constexpr RecipeSnapMode last = RecipeSnapMode::Bar;
    static constexpr const char* what = "recipe snap mode";
};

template <typename Enum>
concept Stored = std::is_enum_v<Enum> && requires { StoredEnumeration<Enum>::first; };

// The integer a column holds for value.
template <Stored Enum>
constexpr std::int64_t storedValue(Enum value) {
    return static_cast<std::int64_t>(value);
}

// The stored values are the file format: a change to a public enumeration
// that would move them fails here.
static_assert(storedValue(SourceRootRole::ArchiveCorpus) == 0 &&
              storedValue(SourceRootRole::CurrentWorkingSessions) == 1 &&
              storedValue(SourceRootRole::CuratedOriginals) == 2 && storedValue(SourceRootRole::Review) == 3 &&
              storedValue(SourceRootRole::Imported) == 4 && storedValue(SourceRootRole::ReleaseStorage) == 5 &&
              storedValue(SourceRootRole::DerivedOutput) == 6);
static_assert(storedValue(AnalysisJobState::Discovered) == 0 && storedValue(AnalysisJobState::HashPending) == 1 &&
              storedValue(AnalysisJobState::HashVerified) == 2 &&
              storedValue(AnalysisJobState::EligibilityPending) == 3 &&
              storedValue(AnalysisJobState::AnalysisPending) == 4 && storedValue(AnalysisJobState::Analyzing) == 5 &&
              storedValue(AnalysisJobState::CandidateReview) == 6 && storedValue(AnalysisJobState::Complete) == 7 &&
              storedValue(AnalysisJobState::Failed) == 8 && storedValue(AnalysisJobState::SourceOffline) == 9);
static_assert(storedValue(CandidateType::OneShot) == 0 && storedValue(CandidateType::Loop) == 1 &&
              storedValue(CandidateType::Stem) == 2 && storedValue(CandidateType::CompleteRecording) == 3);
static_assert(storedValue(CandidateState::Proposed) == 0 && storedValue(CandidateState::Review) == 1 &&
              storedValue(CandidateState::Approved) == 2 && storedValue(CandidateState::Rejected) == 3);
static_assert(storedValue(RightsState::OwnedOriginal) == 0 && storedValue(RightsState::OriginalOwnershipReview) == 1 &&
              storedValue(RightsState::ThirdPartyImported) == 2 && storedValue(RightsState::ReferenceOnly) == 3 &&
              storedValue(RightsState::Unknown) == 4);
static_assert(storedValue(PackState::Draft) == 0 && storedValue(PackState::Review) == 1 &&
              storedValue(PackState::Approved) == 2 && storedValue(PackState::Exported) == 3 &&
              storedValue(PackState::Archived) == 4);
static_assert(storedValue(RecipeSnapMode::None) == 0 && storedValue(RecipeSnapMode::ZeroCrossing) == 1 &&
              storedValue(RecipeSnapMode::Transient) == 2 && storedValue(RecipeSnapMode::Beat) == 3 &&
              storedValue(RecipeSnapMode::Bar) == 4);
static_assert(storedValue(AudioProvenance::Original) == 0 && storedValue(AudioProvenance::Review) == 1 &&
              storedValue(AudioProvenance::Imported) == 2);

// How many values the enumeration has.
template <Stored Enum>
constexpr std::size_t storedCount() {
    return static_cast<std::size_t>(storedValue(StoredEnumeration<Enum>::last) -
                                    storedValue(StoredEnumeration<Enum>::first) + 1);
}

template <Stored Enum>
constexpr bool storedInRange(std::int64_t value) {
    return value >= storedValue(StoredEnumeration<Enum>::first) && value <= storedValue(StoredEnumeration<Enum>::last);
}

// The enumeration a column's value stands for. Throws "TARQ Foundry read an
// invalid <what>: <value>" for a value outside the enumeration (in the
// foundry's own tables or the archive's rows it imports).
template <Stored Enum>
Enum storedEnum(std::int64_t value) {
    if (!storedInRange<Enum>(value)) {
        throw std::runtime_error(std::string("TARQ Foundry read an invalid ") + StoredEnumeration<Enum>::what +
                                 ": " + std::to_string(value));
    }
    return static_cast<Enum>(value);
}

// Binds value's stored integer. Throws "TARQ Foundry cannot store an invalid
// <what>: <value>" for a value outside the enumeration, so that a cast
// integer never reaches a table.
template <Stored Enum>
platform::Statement& bindStored(platform::Statement& statement, int index, Enum value) {
    if (!storedInRange<Enum>(storedValue(value))) {
        throw std::runtime_error(std::string("TARQ Foundry cannot store an invalid ") + StoredEnumeration<Enum>::what +
                                 ": " + std::to_string(storedValue(value)));
    }
    return statement.bind(index, storedValue(value));
}

// The enumeration in a result column, checked as storedEnum checks it.
template <Stored Enum>
Enum columnStored(const platform::Statement& statement, int column) {
    return storedEnum<Enum>(statement.columnInt64(column));
}

// Provenance classes are stored in order of strictness: Original, Review,
// Imported. A class only ever moves to a stricter one.
constexpr bool stricterProvenance(AudioProvenance candidate, AudioProvenance than) {
    return storedValue(candidate) > storedValue(than);
}

// ---- SQL text composed from the values ---------------------------------------
// composeSql("state=", AnalysisJobState::Complete) is "state=7". A statement
// composed from these is built once, in a function-local static, and so costs
// what a literal costs.

inline void appendSql(std::string& sql, std::string_view text) { sql.append(text); }
inline void appendSql(std::string& sql, std::int64_t value) { sql.append(std::to_string(value)); }
template <Stored Enum>
void appendSql(std::string& sql, Enum value) {
    sql.append(std::to_string(storedValue(value)));
}

template <typename... Parts>
std::string composeSql(const Parts&... parts) {
    std::string sql;
    (appendSql(sql, parts), ...);
    return sql;
}

// The stored values separated by commas, for an IN list: "6,7".
template <Stored Enum, typename... More>
    requires(std::is_same_v<Enum, More> && ...)
std::string storedList(Enum value, More... more) {
    std::string list = std::to_string(storedValue(value));
    ((list += ',', list += std::to_string(storedValue(more))), ...);
    return list;
}

} // namespace tarq::foundry
