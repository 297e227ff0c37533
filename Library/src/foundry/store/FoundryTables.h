#pragma once
// The foundry store's own values: its version constants, its enumerations as
// the tables store them, their conversions at the store boundary and the
// composition of SQL text that names them. A statement of the foundry never
// spells one of these values itself; it composes its text from here, once.

#include "CatalogueTables.h"
#include "platform/store/Sqlite.h"
#include "platform/store/StoredEnum.h"
#include "tarq/AudioClassification.h"
#include "tarq/EditRecipe.h"
#include "tarq/Foundry.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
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
// Each enumeration is listed with the integers the columns named below store
// it as; `what` names it in the foundry's errors for a value not listed.

template <typename Enum>
struct StoredEnumeration;

// foundry_source_roots.role
inline constexpr platform::StoredValue<SourceRootRole> storedSourceRootRoles[] = {
    {SourceRootRole::ArchiveCorpus, 0},    {SourceRootRole::CurrentWorkingSessions, 1},
    {SourceRootRole::CuratedOriginals, 2}, {SourceRootRole::Review, 3},
    {SourceRootRole::Imported, 4},         {SourceRootRole::ReleaseStorage, 5},
    {SourceRootRole::DerivedOutput, 6},
};
static_assert(platform::storedAsDeclared(storedSourceRootRoles));
template <>
struct StoredEnumeration<SourceRootRole> {
    static constexpr const auto& values = storedSourceRootRoles;
    static constexpr const char* what = "source root role";
};

// foundry_jobs.state and foundry_assets.status
inline constexpr platform::StoredValue<AnalysisJobState> storedAnalysisJobStates[] = {
    {AnalysisJobState::Discovered, 0},      {AnalysisJobState::HashPending, 1},
    {AnalysisJobState::HashVerified, 2},    {AnalysisJobState::EligibilityPending, 3},
    {AnalysisJobState::AnalysisPending, 4}, {AnalysisJobState::Analyzing, 5},
    {AnalysisJobState::CandidateReview, 6}, {AnalysisJobState::Complete, 7},
    {AnalysisJobState::Failed, 8},          {AnalysisJobState::SourceOffline, 9},
};
static_assert(platform::storedAsDeclared(storedAnalysisJobStates));
template <>
struct StoredEnumeration<AnalysisJobState> {
    static constexpr const auto& values = storedAnalysisJobStates;
    static constexpr const char* what = "analysis job state";
};

// foundry_candidates.candidate_type and foundry_candidate_order.candidate_type
inline constexpr platform::StoredValue<CandidateType> storedCandidateTypes[] = {
    {CandidateType::OneShot, 0},
    {CandidateType::Loop, 1},
    {CandidateType::Stem, 2},
    {CandidateType::CompleteRecording, 3},
};
static_assert(platform::storedAsDeclared(storedCandidateTypes));
template <>
struct StoredEnumeration<CandidateType> {
    static constexpr const auto& values = storedCandidateTypes;
    static constexpr const char* what = "candidate type";
};

// foundry_candidates.state and foundry_candidate_order.state
inline constexpr platform::StoredValue<CandidateState> storedCandidateStates[] = {
    {CandidateState::Proposed, 0},
    {CandidateState::Review, 1},
    {CandidateState::Approved, 2},
    {CandidateState::Rejected, 3},
};
static_assert(platform::storedAsDeclared(storedCandidateStates));
template <>
struct StoredEnumeration<CandidateState> {
    static constexpr const auto& values = storedCandidateStates;
    static constexpr const char* what = "candidate state";
};

// foundry_assets.rights_state and the rights decisions' previous_state and
// new_state
inline constexpr platform::StoredValue<RightsState> storedRightsStates[] = {
    {RightsState::OwnedOriginal, 0},
    {RightsState::OriginalOwnershipReview, 1},
    {RightsState::ThirdPartyImported, 2},
    {RightsState::ReferenceOnly, 3},
    {RightsState::Unknown, 4},
};
static_assert(platform::storedAsDeclared(storedRightsStates));
template <>
struct StoredEnumeration<RightsState> {
    static constexpr const auto& values = storedRightsStates;
    static constexpr const char* what = "rights state";
};

// foundry_packs.state
inline constexpr platform::StoredValue<PackState> storedPackStates[] = {
    {PackState::Draft, 0},    {PackState::Review, 1},   {PackState::Approved, 2},
    {PackState::Exported, 3}, {PackState::Archived, 4},
};
static_assert(platform::storedAsDeclared(storedPackStates));
template <>
struct StoredEnumeration<PackState> {
    static constexpr const auto& values = storedPackStates;
    static constexpr const char* what = "pack state";
};

// foundry_assets.provenance: the catalogue's list, as the archive's audio
// rows store it too.
template <>
struct StoredEnumeration<AudioProvenance> {
    static constexpr const auto& values = catalogue::tables::storedProvenances;
    static constexpr const char* what = "audio provenance";
};

// foundry_edit_recipes.snap_mode (its rate_mode keeps any value: one outside
// RecipeRateMode renders as Normal)
inline constexpr platform::StoredValue<RecipeSnapMode> storedSnapModes[] = {
    {RecipeSnapMode::None, 0}, {RecipeSnapMode::ZeroCrossing, 1}, {RecipeSnapMode::Transient, 2},
    {RecipeSnapMode::Beat, 3}, {RecipeSnapMode::Bar, 4},
};
static_assert(platform::storedAsDeclared(storedSnapModes));
template <>
struct StoredEnumeration<RecipeSnapMode> {
    static constexpr const auto& values = storedSnapModes;
    static constexpr const char* what = "recipe snap mode";
};

template <typename Enum>
concept Stored = std::is_enum_v<Enum> && requires {
    StoredEnumeration<Enum>::values;
};

// The integer a column holds for value.
template <Stored Enum>
constexpr std::int64_t storedValue(Enum value) {
    return platform::storedNumber(value);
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
    return std::size(StoredEnumeration<Enum>::values);
}

// true when value is the stored integer of one of the enumeration's values.
template <Stored Enum>
constexpr bool storedInRange(std::int64_t value) {
    return platform::isStored(StoredEnumeration<Enum>::values, value);
}

// The enumeration a column's value stands for, where work cannot go on with
// a value outside it (the archive's rows an import takes in, a pack's
// documents). Throws "TARQ Foundry read an invalid <what>: <value>" for such
// a value.
template <Stored Enum>
Enum storedEnum(std::int64_t value) {
    if (const std::optional<Enum> stored = platform::findStored(StoredEnumeration<Enum>::values, value)) {
        return *stored;
    }
    throw std::runtime_error(std::string("TARQ Foundry read an invalid ") + StoredEnumeration<Enum>::what + ": " +
                             std::to_string(value));
}

// The enumeration holding a column's value as it stands, for what reads a row
// back (listings, single reads): rows of earlier builds hold any integer and
// stay listed whole, a value outside the enumeration displaying as "Unknown".
// A value beyond the field's 32 bits saturates, so that it never reads as a
// listed value. Whatever acts on such a value must treat it as admitting
// nothing: compare with the values it admits, or read it with storedOr.
template <Stored Enum>
Enum storedAsIs(std::int64_t value) {
    using Field = std::underlying_type_t<Enum>;
    constexpr auto lowest = static_cast<std::int64_t>(std::numeric_limits<Field>::min());
    constexpr auto highest = static_cast<std::int64_t>(std::numeric_limits<Field>::max());
    static_assert(!platform::isStored(StoredEnumeration<Enum>::values, lowest) &&
                  !platform::isStored(StoredEnumeration<Enum>::values, highest));
    return static_cast<Enum>(static_cast<Field>(std::clamp(value, lowest, highest)));
}

// The enumeration a column's value stands for where the value decides what
// happens next, or `otherwise` (the value that admits least there) for one
// outside the enumeration.
template <Stored Enum>
Enum storedOr(std::int64_t value, Enum otherwise) {
    return platform::findStored(StoredEnumeration<Enum>::values, value).value_or(otherwise);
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

// The enumeration in a result column as it stands (see storedAsIs).
template <Stored Enum>
Enum columnAsStored(const platform::Statement& statement, int column) {
    return storedAsIs<Enum>(statement.columnInt64(column));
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
    platform::appendSqlNumber(sql, value);
}

template <typename... Parts>
std::string composeSql(const Parts&... parts) {
    std::string sql;
    (appendSql(sql, parts), ...);
    return sql;
}

// The stored values separated by commas, for an IN list: "6,7".
template <Stored Enum, typename... More>
requires(std::is_same_v<Enum, More>&&...) std::string storedList(Enum value, More... more) {
    std::string list = platform::sqlNumber(value);
    ((list += ',', platform::appendSqlNumber(list, more)), ...);
    return list;
}

} // namespace tarq::foundry
