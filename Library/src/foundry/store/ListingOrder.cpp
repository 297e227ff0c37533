/*
 * Keeps two derived SQLite tables in step with the candidates, assets and project sessions: one
 * holds sort values and a project key per candidate, the other counts per project.
 * keepListingOrder is the entry; it checks that the tables and triggers are in place, and when one
 * is absent it creates it and refills the rows from the source tables. After that the triggers
 * carry changes along: a candidate or asset write changes order rows, whose own triggers adjust
 * the counts, while a session write adjusts the counts row directly. The source tables must exist
 * first, since indexes and triggers are created on them.
 */
#include "store/ListingOrder.h"

#include "store/FoundryImpl.h"
#include "store/FoundryTables.h"

namespace tarq::foundry {
namespace {

// The order rows exist for exactly the candidates whose asset exists (the
// listings join the asset, so the others are never listed), whatever the
// foreign-key setting of the writer. The counts are those of the order rows,
// kept by the order rows' own triggers, with the smallest spelling of the
// session rows' project name; a counts row goes once it has neither a session
// row nor a candidate (active and rejected add up to every state).
// What one order row adds to its project's counts, and takes away.
std::string countsAdded() {
    using State = CandidateState;
    // SQLite comparisons yield 0 or 1, so each term is one count. The terms must stay in the
    // column order active, review, approved, rejected of the INSERTs they are spliced into. An
    // approved row (state 2) gives 1,0,1,0; a proposed one (state 0) gives 1,0,0,0, counted as
    // active alone.
    return composeSql("NEW.state<>", State::Rejected, ",NEW.state=", State::Review, ",NEW.state=", State::Approved,
                      ",NEW.state=", State::Rejected);
}

// The mirror of countsAdded: it must subtract for a state exactly what that adds, or the counts
// drift with every change. It reads OLD, so it fits only update and delete triggers.
std::string countsRemoved() {
    using State = CandidateState;
    // The parentheses are needed because minus binds tighter than a comparison in SQL:
    // active-OLD.state<>3 would compare the difference with 3. For a row leaving state 1, active
    // and review each drop by 1 and the other two by 0.
    return composeSql("active=active-(OLD.state<>", State::Rejected, "),review=review-(OLD.state=", State::Review,
                      "),\n        approved=approved-(OLD.state=", State::Approved,
                      "),rejected=rejected-(OLD.state=", State::Rejected, ")");
}

// The project key is lower(project_name), so "Demo" and "demo" share one counts row. The candidate
// indexes end in the candidate's id, which settles ties in score, type and start frame and gives a
// listing one fixed order. The counts index is partial: SQLite can use it only for a query whose
// own conditions imply sessions>0 and a non-empty key. The index on
// lower(project_name),project_name serves the session triggers' search for the smallest name, and
// works only while both spell the expression alike.
const std::string& listingSchema() {
    // Composed on the first call and kept for the life of the process. Since each statement says
    // IF NOT EXISTS, an edited trigger body under an unchanged name does not reach a database that
    // already has that trigger.
    static const std::string sql = [] {
        // Spliced into the add and move triggers. Their INSERT either creates the project's row
        // with these values as its first counts or, on a conflict, adds them through excluded.
        const std::string added = countsAdded();
        // Spliced into the move and remove triggers, in both before the DELETE that tests for an
        // empty row, so that the test sees the reduced counts.
        const std::string removed = countsRemoved();
        // A changed candidate's order row is deleted and inserted anew, so its counts pass through
        // the remove and add triggers; the move trigger serves a direct UPDATE of an order row.
        // The candidate insert trigger deletes first because INSERT OR REPLACE fires no delete
        // trigger unless recursive_triggers is on, and the old order row would remain. In the
        // session triggers, sessions=0 tests the value before the increment: a row made by
        // candidates alone has the name '', which sorts before every real name and would otherwise
        // never be replaced.
        return composeSql(R"sql(
CREATE TABLE IF NOT EXISTS foundry_candidate_order (
    candidate_id TEXT PRIMARY KEY,
    project_key TEXT NOT NULL,
    state INTEGER NOT NULL,
    score REAL NOT NULL,
    candidate_type INTEGER NOT NULL,
    start_frame INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS foundry_project_counts (
    project_key TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    sessions INTEGER NOT NULL,
    active INTEGER NOT NULL,
    review INTEGER NOT NULL,
    approved INTEGER NOT NULL,
    rejected INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS foundry_candidates_order_idx
    ON foundry_candidates(score DESC,candidate_type,start_frame,id);
CREATE INDEX IF NOT EXISTS foundry_candidates_state_order_idx
    ON foundry_candidates(state,score DESC,candidate_type,start_frame,id);
CREATE INDEX IF NOT EXISTS foundry_candidate_order_project_idx
    ON foundry_candidate_order(project_key,score DESC,candidate_type,start_frame,candidate_id);
CREATE INDEX IF NOT EXISTS foundry_candidate_order_state_idx
    ON foundry_candidate_order(project_key,state,score DESC,candidate_type,start_frame,candidate_id);
CREATE INDEX IF NOT EXISTS foundry_project_counts_order_idx
    ON foundry_project_counts(active DESC,project_key,name,review,approved,rejected)
    WHERE sessions>0 AND project_key<>'';
CREATE INDEX IF NOT EXISTS foundry_project_sessions_name_idx
    ON foundry_project_sessions(lower(project_name),project_name);

CREATE TRIGGER IF NOT EXISTS foundry_candidate_order_insert AFTER INSERT ON foundry_candidates
BEGIN
    DELETE FROM foundry_candidate_order WHERE candidate_id=NEW.id;
    INSERT INTO foundry_candidate_order(candidate_id,project_key,state,score,candidate_type,start_frame)
        SELECT NEW.id,lower(a.project_name),NEW.state,NEW.score,NEW.candidate_type,NEW.start_frame
        FROM foundry_assets a WHERE a.id=NEW.asset_id;
END;
CREATE TRIGGER IF NOT EXISTS foundry_candidate_order_update
AFTER UPDATE OF id,asset_id,state,score,candidate_type,start_frame ON foundry_candidates
WHEN OLD.id IS NOT NEW.id OR OLD.asset_id IS NOT NEW.asset_id OR OLD.state IS NOT NEW.state
    OR OLD.score IS NOT NEW.score OR OLD.candidate_type IS NOT NEW.candidate_type
    OR OLD.start_frame IS NOT NEW.start_frame
BEGIN
    DELETE FROM foundry_candidate_order WHERE candidate_id=OLD.id;
    INSERT INTO foundry_candidate_order(candidate_id,project_key,state,score,candidate_type,start_frame)
        SELECT NEW.id,lower(a.project_name),NEW.state,NEW.score,NEW.candidate_type,NEW.start_frame
        FROM foundry_assets a WHERE a.id=NEW.asset_id;
END;
CREATE TRIGGER IF NOT EXISTS foundry_candidate_order_delete AFTER DELETE ON foundry_candidates
BEGIN
    DELETE FROM foundry_candidate_order WHERE candidate_id=OLD.id;
END;

CREATE TRIGGER IF NOT EXISTS foundry_candidate_order_asset_insert AFTER INSERT ON foundry_assets
BEGIN
    INSERT INTO foundry_candidate_order(candidate_id,project_key,state,score,candidate_type,start_frame)
        SELECT c.id,lower(NEW.project_name),c.state,c.score,c.candidate_type,c.start_frame
        FROM foundry_candidates c WHERE c.asset_id=NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS foundry_candidate_order_asset_update AFTER UPDATE OF id,project_name ON foundry_assets
WHEN OLD.id IS NOT NEW.id OR lower(OLD.project_name) IS NOT lower(NEW.project_name)
BEGIN
    DELETE FROM foundry_candidate_order
        WHERE candidate_id IN (SELECT c.id FROM foundry_candidates c WHERE c.asset_id=OLD.id);
    INSERT INTO foundry_candidate_order(candidate_id,project_key,state,score,candidate_type,start_frame)
        SELECT c.id,lower(NEW.project_name),c.state,c.score,c.candidate_type,c.start_frame
        FROM foundry_candidates c WHERE c.asset_id=NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS foundry_candidate_order_asset_delete AFTER DELETE ON foundry_assets
BEGIN
    DELETE FROM foundry_candidate_order
        WHERE candidate_id IN (SELECT c.id FROM foundry_candidates c WHERE c.asset_id=OLD.id);
END;

CREATE TRIGGER IF NOT EXISTS foundry_project_counts_add AFTER INSERT ON foundry_candidate_order
BEGIN
    INSERT INTO foundry_project_counts(project_key,name,sessions,active,review,approved,rejected)
        VALUES(NEW.project_key,'',0,)sql",
                          added,
                          R"sql()
        ON CONFLICT(project_key) DO UPDATE SET active=active+excluded.active,review=review+excluded.review,
        approved=approved+excluded.approved,rejected=rejected+excluded.rejected;
END;
CREATE TRIGGER IF NOT EXISTS foundry_project_counts_move
AFTER UPDATE OF project_key,state ON foundry_candidate_order
WHEN OLD.project_key IS NOT NEW.project_key OR OLD.state IS NOT NEW.state
BEGIN
    UPDATE foundry_project_counts SET )sql",
                          removed,
                          R"sql( WHERE project_key=OLD.project_key;
    DELETE FROM foundry_project_counts
        WHERE project_key=OLD.project_key AND sessions=0 AND active=0 AND rejected=0;
    INSERT INTO foundry_project_counts(project_key,name,sessions,active,review,approved,rejected)
        VALUES(NEW.project_key,'',0,)sql",
                          added,
                          R"sql()
        ON CONFLICT(project_key) DO UPDATE SET active=active+excluded.active,review=review+excluded.review,
        approved=approved+excluded.approved,rejected=rejected+excluded.rejected;
END;
CREATE TRIGGER IF NOT EXISTS foundry_project_counts_remove AFTER DELETE ON foundry_candidate_order
BEGIN
    UPDATE foundry_project_counts SET )sql",
                          removed,
                          R"sql( WHERE project_key=OLD.project_key;
    DELETE FROM foundry_project_counts
        WHERE project_key=OLD.project_key AND sessions=0 AND active=0 AND rejected=0;
END;

CREATE TRIGGER IF NOT EXISTS foundry_project_counts_session_insert AFTER INSERT ON foundry_project_sessions
BEGIN
    INSERT INTO foundry_project_counts(project_key,name,sessions,active,review,approved,rejected)
        VALUES(lower(NEW.project_name),NEW.project_name,1,0,0,0,0)
        ON CONFLICT(project_key) DO UPDATE SET sessions=sessions+1,
        name=CASE WHEN sessions=0 OR excluded.name<name THEN excluded.name ELSE name END;
END;
CREATE TRIGGER IF NOT EXISTS foundry_project_counts_session_update
AFTER UPDATE OF project_name ON foundry_project_sessions
WHEN OLD.project_name IS NOT NEW.project_name
BEGIN
    UPDATE foundry_project_counts SET sessions=sessions-1,
        name=coalesce((SELECT min(s.project_name) FROM foundry_project_sessions s
                       WHERE lower(s.project_name)=lower(OLD.project_name)),'')
        WHERE project_key=lower(OLD.project_name);
    DELETE FROM foundry_project_counts
        WHERE project_key=lower(OLD.project_name) AND sessions=0 AND active=0 AND rejected=0;
    INSERT INTO foundry_project_counts(project_key,name,sessions,active,review,approved,rejected)
        VALUES(lower(NEW.project_name),NEW.project_name,1,0,0,0,0)
        ON CONFLICT(project_key) DO UPDATE SET sessions=sessions+1,
        name=CASE WHEN sessions=0 OR excluded.name<name THEN excluded.name ELSE name END;
END;
CREATE TRIGGER IF NOT EXISTS foundry_project_counts_session_delete AFTER DELETE ON foundry_project_sessions
BEGIN
    UPDATE foundry_project_counts SET sessions=sessions-1,
        name=coalesce((SELECT min(s.project_name) FROM foundry_project_sessions s
                       WHERE lower(s.project_name)=lower(OLD.project_name)),'')
        WHERE project_key=lower(OLD.project_name);
    DELETE FROM foundry_project_counts
        WHERE project_key=lower(OLD.project_name) AND sessions=0 AND active=0 AND rejected=0;
END;
)sql");
    }();
    return sql;
}

// foundry_project_counts has to be checked by name: no trigger is attached to it, so dropping it
// alone would leave all the triggers below in place.
constexpr const char* listingTables[] = {"foundry_candidate_order", "foundry_project_counts"};

// Must name every trigger listingSchema creates. One left out here would, if it went missing, be
// created again without a refill, and the changes made in its absence would stay uncounted.
// Indexes are not listed, as their absence leaves the rows correct.
constexpr const char* listingTriggers[] = {
    "foundry_candidate_order_insert",
    "foundry_candidate_order_update",
    "foundry_candidate_order_delete",
    "foundry_candidate_order_asset_insert",
    "foundry_candidate_order_asset_update",
    "foundry_candidate_order_asset_delete",
    "foundry_project_counts_add",
    "foundry_project_counts_move",
    "foundry_project_counts_remove",
    "foundry_project_counts_session_insert",
    "foundry_project_counts_session_update",
    "foundry_project_counts_session_delete",
};

// The session counts first; the order rows' triggers then add the candidate
// counts as the rows go in.
constexpr const char* listingFill = R"sql(
DELETE FROM foundry_candidate_order;
DELETE FROM foundry_project_counts;
INSERT INTO foundry_project_counts(project_key,name,sessions,active,review,approved,rejected)
    SELECT lower(project_name),min(project_name),count(*),0,0,0,0 FROM foundry_project_sessions
    GROUP BY lower(project_name);
INSERT INTO foundry_candidate_order(candidate_id,project_key,state,score,candidate_type,start_frame)
    SELECT c.id,lower(a.project_name),c.state,c.score,c.candidate_type,c.start_frame
    FROM foundry_candidates c JOIN foundry_assets a ON a.id=c.asset_id;
)sql";

// The name is compared exactly, case included, so the list must spell it as the schema does. Only
// the main database's schema is searched, not temporary triggers.
bool triggerExists(sqlite3* db, const char* name) {
    Statement statement(db, "SELECT 1 FROM sqlite_master WHERE type='trigger' AND name=?1");
    statement.bind(1, name);
    return statement.step();
}

// The derived rows can be trusted only while every table and trigger that
// keeps them has been there.
bool listingOrderKept(sqlite3* db) {
    for (const char* table : listingTables) {
        if (!platform::tableExists(db, table)) return false;
    }
    // Dropping a table in SQLite also drops the triggers attached to it, so a source table that
    // was dropped and built again is noticed here.
    for (const char* trigger : listingTriggers) {
        if (!triggerExists(db, trigger)) return false;
    }
    return true;
}

} // namespace

// Can be called repeatedly: with everything in place the rows are left as they are, and one absent
// table or trigger is enough to have them all rebuilt.
void keepListingOrder(sqlite3* db) {
    if (listingOrderKept(db)) {
        platform::execute(db, listingSchema().c_str()); // a missing index only
        return;
    }
    // The schema goes first because the fill inserts no candidate counts itself; they come from
    // the add trigger, which must exist by then.
    platform::execute(db, listingSchema().c_str());
    // Two sessions "Demo" and "demo" with one candidate each in review, approved and rejected end
    // as key "demo", name "Demo" (capitals sort first), sessions 2, active 2, review 1, approved
    // 1, rejected 1. The session INSERT has no conflict clause, so it relies on the counts table
    // having just been emptied.
    platform::execute(db, listingFill);
}

} // namespace tarq::foundry
