// Candidate pages and project summaries read from the kept order rows equal
// what the sorting statements give (run in Python's sqlite3) for a table of
// filters, limits and offsets, on rows with ties in every sort key, after
// every kind of change to candidates, assets and session rows, and on a file
// whose order rows are missing or lost a trigger.

#include "FoundryTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <sstream>

namespace tarq::test {
namespace {

constexpr auto top = std::numeric_limits<std::uint64_t>::max();

struct Page {
    std::string project;
    std::optional<CandidateState> state;
    std::uint64_t limit;
    std::uint64_t offset;
};

// Projects that fold together (ASCII only), one that must not (a non-ASCII
// capital), one that is missing, and every state.
std::vector<Page> pages() {
    std::vector<Page> out;
    const char* projects[] = {"", "NIGHT drive", "caf\xc3\x89", "caf\xc3\xa9", "Quiet", "Missing"};
    const std::optional<CandidateState> states[] = {std::nullopt, CandidateState::Proposed, CandidateState::Review,
                                                    CandidateState::Approved, CandidateState::Rejected};
    const std::pair<std::uint64_t, std::uint64_t> bounds[] = {{top, 0}, {7, 3}, {25, 40}, {3, top}};
    for (const char* project : projects)
        for (const auto& state : states)
            for (const auto& [limit, offset] : bounds) out.push_back({project, state, limit, offset});
    return out;
}

// The statements the listings sorted every row with, as the oracle.
const char* oracle = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
cap = lambda v: min(int(v), 2**63 - 1)
for line in sys.stdin.read().splitlines():
    kind, *a = line.split('\t')
    if kind == 'c':
        project, state, limit, offset = a
        sql = 'SELECT c.id FROM foundry_candidates c JOIN foundry_assets a ON a.id=c.asset_id '
        where, args = [], []
        if project: where.append('lower(a.project_name)=lower(?)'); args.append(project)
        if state != '-': where.append('c.state=?'); args.append(int(state))
        if where: sql += 'WHERE ' + ' AND '.join(where) + ' '
        sql += 'ORDER BY c.score DESC,c.candidate_type,c.start_frame,c.id LIMIT ? OFFSET ?'
        rows = db.execute(sql, args + [cap(limit), cap(offset)]).fetchall()
        print(line + ':' + ','.join(r[0] for r in rows))
    else:
        limit, offset = a
        rows = db.execute(
            "WITH projects AS (SELECT lower(project_name) AS key,min(project_name) AS name FROM "
            "foundry_project_sessions WHERE project_name<>'' GROUP BY lower(project_name)),"
            "counts AS (SELECT lower(a.project_name) AS key,sum(CASE WHEN c.state<>3 THEN 1 ELSE 0 END) AS active,"
            "sum(CASE WHEN c.state=1 THEN 1 ELSE 0 END) AS review,sum(CASE WHEN c.state=2 THEN 1 ELSE 0 END) AS approved,"
            "sum(CASE WHEN c.state=3 THEN 1 ELSE 0 END) AS rejected FROM foundry_assets a JOIN foundry_candidates c "
            "ON c.asset_id=a.id GROUP BY lower(a.project_name)) SELECT p.name,coalesce(k.active,0) AS active,"
            "coalesce(k.review,0),coalesce(k.approved,0),coalesce(k.rejected,0) FROM projects p LEFT JOIN counts k "
            "ON k.key=p.key ORDER BY active DESC,lower(p.name),p.name LIMIT ? OFFSET ?",
            (cap(limit), cap(offset))).fetchall()
        print(line + ':' + ','.join('|'.join(str(v) for v in r) for r in rows))
)py";

// Assets in projects spelt several ways (one with no project), sessions in
// some of them (one project without candidates, one empty name), and 240
// candidates whose scores, types and start frames tie in many places.
const char* seed = R"py(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute('PRAGMA foreign_keys=ON')
names = ['Night Drive', 'night drive', 'NIGHT drive', 'CAF\u00c9', 'caf\u00e9', 'Other', '']
db.execute("INSERT INTO foundry_source_roots(id,display_name,path,volume_uuid,role,read_only,active,online,"
           "trust_label,last_seen) VALUES('root','Archive','/archive','UUID',0,1,1,1,'',0)")
for i in range(24):
    db.execute("INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,"
               "project_path,project_name,session_context,priority,provenance,provenance_confidence,"
               "provenance_reason,rights_state,rights_confidence,rights_reason,status,created,updated) "
               "VALUES(?,'root',?,'d',1,1,1,?,?,?,'',0,0,1,'r',0,1,'',6,1,1)",
               ('a%02d' % i, '/archive/%d.wav' % i, i, '/archive/p%d' % (i % 7), names[i % 7]))
for i in range(240):
    db.execute("INSERT INTO foundry_candidates(id,asset_id,candidate_type,state,start_frame,end_frame,start_seconds,"
               "end_seconds,bars,bpm,bpm_confidence,musical_key,key_confidence,score,confidence,provenance_score,"
               "ownership_score,session_evidence_score,rhythmic_stability_score,downbeat_score,completeness_score,"
               "seam_score,transient_tail_score,isolation_score,quality_score,duplicate_penalty,type_confidence,"
               "usefulness_score,rationale,analyzer_version,created,updated,context_start_frame,gesture_confidence,"
               "pitch_change_semitones) VALUES(?,?,?,?,?,?,0,1,0,120,0,'',0,?,0,0,0,0,0,0,0,0,0,0,0,0,0,0,'',34,1,1,"
               "0,0,0)",
               ('c%03d' % (i * 37 % 240), 'a%02d' % (i % 24), i % 3, i % 4, (i % 5) * 100, 100000 + i,
                [0.5, 0.25, 0.75][i % 3] if i % 2 else 0.5))
for path, name in [('/s/1', 'night drive'), ('/s/2', 'Night Drive'), ('/s/3', 'Quiet'), ('/s/4', ''),
                   ('/s/5', 'caf\u00e9'), ('/s/6', 'CAF\u00c9'), ('/s/7', 'night DRIVE')]:
    db.execute("INSERT INTO foundry_project_sessions(project_path,session_path,project_name,created) "
               "VALUES(?,?,?,1)", (path, path + '/s.als', name))
db.commit()
)py";

std::string stateText(const std::optional<CandidateState>& state) {
    return state ? std::to_string(static_cast<int>(*state)) : "-";
}

struct ListingOrder : ::testing::Test {
    CanonicalDir dir;
    fs::path database = dir / "foundry.sqlite";
    std::unique_ptr<tarq::SampleFoundry> foundry;

    void SetUp() override {
        open();
        python(seed, {database.string()});
    }
    void open() {
        foundry.reset();
        foundry = std::make_unique<tarq::SampleFoundry>(database.string());
        ASSERT_TRUE(foundry->valid()) << foundry->lastError();
    }
    // SQL through the sqlite3 shell, with foreign keys as asked.
    void change(const std::string& sql, bool foreignKeys = true) const {
        commandOutput("sqlite3 " + quoted(database.string()) + " " +
                      quoted(std::string("PRAGMA foreign_keys=") + (foreignKeys ? "ON;" : "OFF;") + sql));
    }

    // Every page and summary, as "case:rows" lines, from the foundry and
    // from the oracle.
    void expectListingsEqualTheOracle(const char* when) {
        std::string cases;
        std::string ours;
        for (const Page& page : pages()) {
            const std::string key = "c\t" + page.project + "\t" + stateText(page.state) + "\t" +
                                    std::to_string(page.limit) + "\t" + std::to_string(page.offset);
            cases += key + "\n";
            ours += key + ":";
            const auto rows = foundry->candidates(page.project, page.state, page.limit, page.offset);
            for (std::size_t i = 0; i < rows.size(); ++i) ours += (i ? "," : "") + rows[i].id;
            ours += "\n";
        }
        const std::pair<std::uint64_t, std::uint64_t> bounds[] = {{top, 0}, {1, 0}, {2, 1}, {top, 3}, {1, top}};
        for (const auto& [limit, offset] : bounds) {
            const std::string key = "s\t" + std::to_string(limit) + "\t" + std::to_string(offset);
            cases += key + "\n";
            ours += key + ":";
            const auto rows = foundry->projectSummaries(limit, offset);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                ours += (i ? "," : "") + rows[i].projectName + "|" + std::to_string(rows[i].activeCandidates) + "|" +
                        std::to_string(rows[i].reviewCandidates) + "|" + std::to_string(rows[i].approvedCandidates) +
                        "|" + std::to_string(rows[i].rejectedCandidates);
            }
            ours += "\n";
        }
        EXPECT_EQ(foundry->lastError(), "") << when;
        const fs::path input = dir / "cases.txt";
        writeFile(input, cases);
        const std::string theirs = commandOutput("python3 -c " + quoted(oracle) + " " + quoted(database.string()) +
                                                 " < " + quoted(input.string()));
        EXPECT_EQ(ours, theirs) << when;
    }
};

TEST_F(ListingOrder, PagesEqualTheSortingStatementsThroughEveryChange) {
    expectListingsEqualTheOracle("seeded");
    // The seed is not trivial: pages of both filters hold rows.
    ASSERT_FALSE(foundry->candidates("NIGHT DRIVE", CandidateState::Approved, top, 0).empty());

    // Reviewer verdicts and a re-analysis that moves scores and types.
    for (const char* id : {"c000", "c037", "c111", "c200"}) foundry->setCandidateState(id, CandidateState::Rejected);
    foundry->setCandidateState("c001", CandidateState::Approved);
    change("UPDATE foundry_candidates SET score=0.25,candidate_type=2,start_frame=0 WHERE id IN "
           "('c002','c074','c148');");
    expectListingsEqualTheOracle("after verdicts and new scores");

    // Assets move between projects (to another spelling of the same one,
    // to another, to none); a candidate moves to another asset and one is
    // renamed.
    change("UPDATE foundry_assets SET project_name='Night DRIVE' WHERE id='a00';"
           "UPDATE foundry_assets SET project_name='Quiet' WHERE id='a01';"
           "UPDATE foundry_assets SET project_name='' WHERE id='a03';"
           "UPDATE foundry_candidates SET asset_id='a05' WHERE id='c010';"
           "UPDATE foundry_candidates SET id='c999' WHERE id='c011';");
    expectListingsEqualTheOracle("after moves");

    // Session rows come, change spelling or project, and go.
    change("INSERT INTO foundry_project_sessions VALUES('/s/8','/s/8/s.als','Other',1);"
           "UPDATE foundry_project_sessions SET project_name='NIGHT DRIVE' WHERE project_path='/s/2';"
           "UPDATE foundry_project_sessions SET project_name='Renamed' WHERE project_path='/s/3';"
           "DELETE FROM foundry_project_sessions WHERE project_path IN ('/s/5','/s/6');");
    expectListingsEqualTheOracle("after session changes");

    // Candidates and assets go: one by one, through the asset's cascade, and
    // an asset removed with foreign keys off, leaving its candidates behind
    // (never listed, never counted), then a new asset of that id.
    change("DELETE FROM foundry_candidates WHERE id IN ('c004','c005');"
           "DELETE FROM foundry_assets WHERE id='a06';");
    change("DELETE FROM foundry_assets WHERE id='a07';", false);
    expectListingsEqualTheOracle("after removals");
    change("INSERT INTO foundry_assets(id,root_id,source_path,source_digest,size_bytes,modified_ns,device,inode,"
           "project_path,project_name,session_context,priority,provenance,provenance_confidence,provenance_reason,"
           "rights_state,rights_confidence,rights_reason,status,created,updated) VALUES('a07','root','/archive/n.wav',"
           "'d',1,1,1,99,'/archive/n','Quiet','',0,0,1,'r',0,1,'',6,1,1);",
           false);
    expectListingsEqualTheOracle("after the asset came back");
}

// A file made before the order rows (or that lost one of their triggers, as a
// rebuild of the candidate table drops them) gets them at its open.
TEST_F(ListingOrder, AnOlderFileGetsTheOrderRowsAtItsOpen) {
    foundry.reset();
    const std::string dropAll =
        "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\n"
        "for kind, name in db.execute(\"SELECT type,name FROM sqlite_master WHERE name IN "
        "('foundry_candidate_order','foundry_project_counts','foundry_candidates_order_idx',"
        "'foundry_candidates_state_order_idx','foundry_project_sessions_name_idx') OR "
        "(type='trigger' AND (name LIKE 'foundry_candidate_order%' OR name LIKE 'foundry_project_counts%'))\")"
        ".fetchall():\n"
        "    db.execute('DROP %s IF EXISTS %s' % (kind.upper(), name))\n"
        "db.commit()\n"
        "print(db.execute(\"SELECT count(*) FROM sqlite_master WHERE name LIKE 'foundry_candidate_order%' OR "
        "name LIKE 'foundry_project_counts%' OR name LIKE '%order_idx' OR name='foundry_project_sessions_name_idx'\")"
        ".fetchone()[0])\n";
    ASSERT_EQ(python(dropAll, {database.string()}), "0\n");
    // Written while nothing kept the order rows.
    change("UPDATE foundry_candidates SET state=3 WHERE id IN ('c003','c050');"
           "UPDATE foundry_assets SET project_name='Quiet' WHERE id='a02';");
    open();
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM sqlite_master WHERE name IN ('foundry_candidate_order',"
                               "'foundry_project_counts','foundry_candidates_order_idx',"
                               "'foundry_candidates_state_order_idx','foundry_candidate_order_project_idx',"
                               "'foundry_candidate_order_state_idx','foundry_project_counts_order_idx',"
                               "'foundry_project_sessions_name_idx')"),
              "8");
    expectListingsEqualTheOracle("after the open made the order rows");

    // One trigger lost, and a write it missed: the open makes the rows anew.
    foundry.reset();
    change("DROP TRIGGER foundry_candidate_order_update;"
           "UPDATE foundry_candidates SET score=0.99 WHERE id='c120';");
    open();
    EXPECT_EQ(foundry->candidates("", std::nullopt, 1, 0).at(0).id, "c120");
    expectListingsEqualTheOracle("after the open mended a lost trigger");
}

} // namespace
} // namespace tarq::test
