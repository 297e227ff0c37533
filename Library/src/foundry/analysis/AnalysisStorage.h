#pragma once
// Storage of one analysed job: its feature row, its candidates and their
// generated edit recipes. Both functions run inside the caller's transaction
// and throw SQLite's message on any failure.

#include "analysis/AnalysisTypes.h"
#include "analysis/CandidateProposals.h"

#include "tarq/AudioAnalysis.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarq::foundry {

// The six measures as one line of JSON, numbers fixed with six decimals.
std::string featureJson(const WavAnalysis& analysis);

void insertFeature(sqlite3* db, const AssetWork& work, const WavAnalysis& analysis);

// Candidate id: stable over re-analysis of the same audio by this analyzer.
std::string candidateId(const std::string& sourceDigest, const CandidateProposal& proposal);

// Upserts each proposal and inserts its generated recipe when the candidate
// has none; returns the number of proposals whose row was inserted or
// updated.
std::uint64_t insertProposals(sqlite3* db, const AssetWork& work, const WavAnalysis& analysis,
                              const std::vector<CandidateProposal>& proposals);

} // namespace tarq::foundry
