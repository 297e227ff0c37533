// The catalogue handle and its database: creation, the schema as an outside
// reader sees it, the upgrade of older files, the backfills and the failure
// texts. The sqlite3 shell and Python's sqlite3 module serve as independent
// readers and writers of the file.

#include "ArrangementRole.h"
#include "CatalogueImpl.h"
#include "IndexRunSupport.h"
#include "PythonHolder.h"
#include "support/TestSupport.h"
#include "tarq/Catalogue.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;
using tarq::SampleLibrary;

namespace {

// Runs a shell command and returns its standard output; fails the test on a
// non-zero exit.
std::string run(const std::string& command) { return shell(command); }

// The sqlite3 shell on the file: SQL in, "|"-separated rows out.
std::string shell(const fs::path& database, const std::string& sql) {
    // Error output is folded into the result, so a complaint from the shell shows up as a
    // difference in the compared text. Both the path and the SQL are quoted, because file names in
    // these tests contain characters such as a question mark, and the SQL contains spaces and
    // quotes.
    return run("sqlite3 -batch " + quoted(database.string()) + " " + quoted(sql) + " 2>&1");
}

// Python's sqlite3 module on the file: the script sees `db` and prints.
std::string python(const fs::path& database, const std::string& script) {
    // The script is appended at column zero after the connection is made, so its own lines must
    // start unindented. With -c, Python puts the arguments that follow the program into sys.argv
    // from index 1, which is where the database path is read.
    const std::string program = "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\n" + script;
    return run("python3 -c " + quoted(program) + " " + quoted(database.string()) + " 2>&1");
}

// The lines of a column listing ordered by column name, as ORDER BY name gives them.
std::string sortedByName(const std::string& listing) {
    // Sorting needs the name as a key of its own. The bar has a higher byte value than the
    // underscore, so comparing whole lines would put "bpm_confidence|REAL" before "bpm|REAL",
    // while ORDER BY name puts bpm first.
    std::vector<std::pair<std::string, std::string>> lines;
    std::size_t start = 0;
    while (start < listing.size()) {
        // The listing must end with a newline. Without one the search returns npos for the last
        // line, end + 1 wraps to 0 and the loop starts over from the beginning.
        const std::size_t end = listing.find('\n', start);
        const std::string line = listing.substr(start, end - start);
        lines.emplace_back(line.substr(0, line.find('|')), line);
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line.second + "\n";
    return out;
}

// Rows are sorted by type and then by name in byte order, so record_search_order stands before
// records, the underscore being lower than the letter s. The eleven table rows are also the number
// that the later tests expect when they only count tables. An object added to the schema must be
// entered here at its sorted place.
const char* expectedObjects = "index|provenance_class_idx|provenance_inventory\n"
                              "index|provenance_path_class_idx|provenance_inventory\n"
                              "index|provenance_root_idx|provenance_inventory\n"
                              "index|record_kind_overrides_source_idx|record_kind_overrides\n"
                              "index|record_search_order_instrument_idx|record_search_order\n"
                              "index|record_search_order_record_idx|record_search_order\n"
                              "index|records_kind_idx|records\n"
                              "index|records_source_name_idx|records\n"
                              "index|session_reference_source_idx|session_references\n"
                              "index|session_root_idx|session_inventory\n"
                              "index|session_roots_root_idx|session_roots\n"
                              "index|source_search_keys_project_idx|source_search_keys\n"
                              "index|source_search_keys_title_idx|source_search_keys\n"
                              "index|source_title_order_key_idx|source_title_order\n"
                              "index|source_title_order_source_idx|source_title_order\n"
                              "index|sources_exact_order_idx|sources\n"
                              "index|sources_full_mix_order_idx|sources\n"
                              "index|sources_instrument_order_idx|sources\n"
                              "index|sources_project_lower_idx|sources\n"
                              "index|sources_root_idx|sources\n"
                              "table|provenance_inventory|provenance_inventory\n"
                              "table|record_kind_overrides|record_kind_overrides\n"
                              "table|record_search_order|record_search_order\n"
                              "table|records|records\n"
                              "table|session_inventory|session_inventory\n"
                              "table|session_references|session_references\n"
                              "table|session_roots|session_roots\n"
                              "table|source_search_keys|source_search_keys\n"
                              "table|source_search_pending|source_search_pending\n"
                              "table|source_title_order|source_title_order\n"
                              "table|sources|sources\n"
                              "trigger|records_search_order_delete|records\n"
                              "trigger|records_search_order_insert|records\n"
                              "trigger|records_search_order_update|records\n"
                              "trigger|source_search_keys_title_order_delete|source_search_keys\n"
                              "trigger|source_search_keys_title_order_insert|source_search_keys\n"
                              "trigger|source_search_keys_title_order_update|source_search_keys\n"
                              "trigger|sources_search_keys_delete|sources\n"
                              "trigger|sources_search_keys_insert|sources\n"
                              "trigger|sources_search_keys_update|sources\n"
                              "trigger|sources_search_order_delete|sources\n"
                              "trigger|sources_search_order_insert|sources\n"
                              "trigger|sources_search_order_update|sources\n"
                              "trigger|sources_title_order_role|sources\n";

// SQLite creates its own indexes for PRIMARY KEY and UNIQUE constraints and names them
// sqlite_autoindex. They follow from the table definitions and are left out of the listing.
const char* objectsQuery =
    "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY type, name;";

// name|type|notnull|default|pk of every column, in physical order.
std::string columns(const fs::path& database, const std::string& table) {
    // The word notnull is an SQL keyword in SQLite and has to be quoted to be read as a column. A
    // missing default prints as nothing between two bars, and pk is the position within the
    // primary key, counted from 1, with 0 for a column outside it. So "end_frame|INTEGER|1||3" is
    // a required column, without a default, that comes third in the key.
    return shell(database, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "');");
}

// Columns of a fresh file, in table order. Every column another Part or the
// preflight reads by name is here.
const std::pair<const char*, const char*> freshColumns[] = {
    {"sources",
     "id|TEXT|0||1\nroot_path|TEXT|1||0\npath|TEXT|1||0\nname|TEXT|1||0\nproject|TEXT|1||0\n"
     "instrument|TEXT|1||0\nmusical_key|TEXT|1||0\nbpm|REAL|1||0\nbpm_confidence|REAL|1||0\n"
     "duration|REAL|1||0\npeak_dbfs|REAL|1||0\nrms_dbfs|REAL|1||0\nsample_rate|REAL|1||0\n"
     "channels|INTEGER|1||0\nframe_count|INTEGER|1||0\nactive_start|INTEGER|1||0\nactive_end|INTEGER|1||0\n"
     "size_bytes|INTEGER|1||0\nmodified|INTEGER|1||0\ndevice|INTEGER|1|0|0\ninode|INTEGER|1|0|0\n"
     "changed_ns|INTEGER|1|0|0\ncontent_digest|TEXT|1|''|0\nwaveform|BLOB|1||0\ntrack_name|TEXT|1|''|0\n"
     "clip_name|TEXT|1|''|0\ncontext_signature|TEXT|1|''|0\nasset_role|INTEGER|1|8|0\n"
     "asset_confidence|REAL|1|0|0\nasset_reason|TEXT|1|''|0\ninstrument_class|INTEGER|1|0|0\n"
     "instrument_confidence|REAL|1|0|0\ninstrument_reason|TEXT|1|''|0\nclassification_version|INTEGER|1|0|0\n"},
    {"records",
     "id|TEXT|0||1\nsource_id|TEXT|1||0\ndisplay_name|TEXT|1||0\nkind|INTEGER|1||0\nstart_frame|INTEGER|1||0\n"
     "end_frame|INTEGER|1||0\nbars|INTEGER|1||0\nduration|REAL|1||0\nsearch_text|TEXT|1||0\n"},
    {"record_kind_overrides",
     "source_id|TEXT|1||1\nstart_frame|INTEGER|1||2\nend_frame|INTEGER|1||3\nkind|INTEGER|1||0\n"
     "updated|INTEGER|1||0\ncontent_digest|TEXT|1|''|0\n"},
    {"provenance_inventory",
     "path|TEXT|0||1\nroot_path|TEXT|1||0\nprovenance|INTEGER|1||0\nconfidence|REAL|1||0\nreason|TEXT|1||0\n"
     "size_bytes|INTEGER|1||0\nmodified|INTEGER|1||0\nindexed|INTEGER|1||0\n"},
    {"session_inventory",
     "path|TEXT|0||1\nroot_path|TEXT|1||0\nname|TEXT|1||0\nsize_bytes|INTEGER|1||0\nmodified|INTEGER|1||0\n"
     "tempo|REAL|1||0\nparsed|INTEGER|1||0\nerror_text|TEXT|1||0\nparser_version|INTEGER|1|0|0\n"
     "content_digest|TEXT|1|''|0\n"},
    {"session_references",
     "session_path|TEXT|1||1\nsource_path|TEXT|1||2\nrelative_path|TEXT|1||3\ntrack_name|TEXT|1||4\n"
     "clip_name|TEXT|1||5\n"},
    {"session_roots", "session_path|TEXT|1||1\nroot_path|TEXT|1||2\n"},
};

// The layout before any of the added columns existed.
const char* oldestLayout = R"sql(
CREATE TABLE sources (id TEXT PRIMARY KEY, root_path TEXT NOT NULL, path TEXT UNIQUE NOT NULL, name TEXT NOT NULL,
  project TEXT NOT NULL, instrument TEXT NOT NULL, musical_key TEXT NOT NULL, bpm REAL NOT NULL,
  bpm_confidence REAL NOT NULL, duration REAL NOT NULL, peak_dbfs REAL NOT NULL, rms_dbfs REAL NOT NULL,
  sample_rate REAL NOT NULL, channels INTEGER NOT NULL, frame_count INTEGER NOT NULL, active_start INTEGER NOT NULL,
  active_end INTEGER NOT NULL, size_bytes INTEGER NOT NULL, modified INTEGER NOT NULL, waveform BLOB NOT NULL);
CREATE TABLE records (id TEXT PRIMARY KEY, source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  display_name TEXT NOT NULL, kind INTEGER NOT NULL, start_frame INTEGER NOT NULL, end_frame INTEGER NOT NULL,
  bars INTEGER NOT NULL, duration REAL NOT NULL, search_text TEXT NOT NULL);
CREATE TABLE record_kind_overrides (source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  start_frame INTEGER NOT NULL, end_frame INTEGER NOT NULL, kind INTEGER NOT NULL, updated INTEGER NOT NULL,
  PRIMARY KEY (source_id, start_frame, end_frame));
CREATE TABLE provenance_inventory (path TEXT PRIMARY KEY, root_path TEXT NOT NULL, provenance INTEGER NOT NULL,
  confidence REAL NOT NULL, reason TEXT NOT NULL, size_bytes INTEGER NOT NULL, modified INTEGER NOT NULL,
  indexed INTEGER NOT NULL);
CREATE TABLE session_inventory (path TEXT PRIMARY KEY, root_path TEXT NOT NULL, name TEXT NOT NULL,
  size_bytes INTEGER NOT NULL, modified INTEGER NOT NULL, tempo REAL NOT NULL, parsed INTEGER NOT NULL,
  error_text TEXT NOT NULL);
INSERT INTO sources VALUES ('s1', '/r', '/r/a.wav', 'a.wav', 'Song', 'bass', 'A minor', 120, 0.5, 2.5, -3, -12,
  48000, 2, 120000, 10, 119000, 4096, 1700000000123456789, x'0102');
INSERT INTO records VALUES ('r1', 's1', 'A', 1, 0, 120000, 4, 2.5, 'a song');
INSERT INTO record_kind_overrides VALUES ('s1', 0, 120000, 3, 1700000000);
INSERT INTO provenance_inventory VALUES ('/r/a.wav', '/r', 0, 0.9, 'own', 4096, 1700000000123456789, 1);
INSERT INTO session_inventory VALUES ('/r/set.als', '/r', 'set', 100, 5, 124, 1, '');
INSERT INTO session_inventory VALUES ('/r/rootless.als', '', 'rootless', 100, 5, 0, 0, 'bad');
)sql";

// A later layout: sources up to content_digest, sessions with parser_version.
const char* intermediateLayout = R"sql(
CREATE TABLE sources (id TEXT PRIMARY KEY, root_path TEXT NOT NULL, path TEXT UNIQUE NOT NULL, name TEXT NOT NULL,
  project TEXT NOT NULL, instrument TEXT NOT NULL, musical_key TEXT NOT NULL, bpm REAL NOT NULL,
  bpm_confidence REAL NOT NULL, duration REAL NOT NULL, peak_dbfs REAL NOT NULL, rms_dbfs REAL NOT NULL,
  sample_rate REAL NOT NULL, channels INTEGER NOT NULL, frame_count INTEGER NOT NULL, active_start INTEGER NOT NULL,
  active_end INTEGER NOT NULL, size_bytes INTEGER NOT NULL, modified INTEGER NOT NULL, waveform BLOB NOT NULL,
  track_name TEXT NOT NULL DEFAULT '', clip_name TEXT NOT NULL DEFAULT '', context_signature TEXT NOT NULL DEFAULT '',
  device INTEGER NOT NULL DEFAULT 0, inode INTEGER NOT NULL DEFAULT 0, changed_ns INTEGER NOT NULL DEFAULT 0,
  content_digest TEXT NOT NULL DEFAULT '');
CREATE TABLE record_kind_overrides (source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  start_frame INTEGER NOT NULL, end_frame INTEGER NOT NULL, kind INTEGER NOT NULL, updated INTEGER NOT NULL,
  PRIMARY KEY (source_id, start_frame, end_frame));
CREATE TABLE session_inventory (path TEXT PRIMARY KEY, root_path TEXT NOT NULL, name TEXT NOT NULL,
  size_bytes INTEGER NOT NULL, modified INTEGER NOT NULL, tempo REAL NOT NULL, parsed INTEGER NOT NULL,
  error_text TEXT NOT NULL, parser_version INTEGER NOT NULL DEFAULT 0);
INSERT INTO sources (id, root_path, path, name, project, instrument, musical_key, bpm, bpm_confidence, duration,
  peak_dbfs, rms_dbfs, sample_rate, channels, frame_count, active_start, active_end, size_bytes, modified, waveform,
  content_digest)
  VALUES ('hashed', '/r', '/r/h.wav', 'h.wav', '', '', '', 0, 0, 1, 0, 0, 44100, 1, 44100, 0, 44100, 10, 1, x'',
          'aaaa'),
         ('unhashed', '/r', '/r/u.wav', 'u.wav', '', '', '', 0, 0, 1, 0, 0, 44100, 1, 44100, 0, 44100, 10, 1, x'', '');
INSERT INTO record_kind_overrides VALUES ('hashed', 0, 10, 2, 1), ('hashed', 10, 20, 3, 1), ('unhashed', 0, 10, 2, 1),
  ('missing', 0, 10, 2, 1);
INSERT INTO session_inventory VALUES ('/r/set.als', '/r', 'set', 100, 5, 124, 1, '', 3);
)sql";

} // namespace

TEST(CatalogueDatabase, FreshFileGetsEveryTableIndexAndSetting) {
    TempDir dir;
    // Neither of the two folders exists yet, so the open has to create the whole chain before it
    // can create the file.
    const fs::path database = dir.path / "nested" / "deeper" / "catalogue.sqlite";
    {
        SampleLibrary library(database.string());
        ASSERT_TRUE(library.valid()) << library.lastError();
        EXPECT_EQ(library.lastError(), "");
        EXPECT_EQ(library.recordCount(), 0);
    }
    EXPECT_TRUE(fs::is_regular_file(database));
    EXPECT_EQ(shell(database, objectsQuery), expectedObjects);
    // This compares the columns of seven tables. The four tables that serve search and title
    // order, such as source_search_keys, are checked by name through the object list only.
    for (const auto& [table, expected] : freshColumns) EXPECT_EQ(columns(database, table), expected) << table;
    // WAL mode is stored in the file itself, which is why a separate process can confirm it after
    // the library has closed.
    EXPECT_EQ(shell(database, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(shell(database, "PRAGMA integrity_check;"), "ok\n");

    // Opening again leaves the schema exactly as it was.
    const std::string schemaBefore = shell(database, ".schema");
    // The second handle stays open while the shell reads the schema, so the comparison sees the
    // file after the set-up of the second open has run, not merely after it closed.
    SampleLibrary again(database.string());
    ASSERT_TRUE(again.valid()) << again.lastError();
    EXPECT_EQ(shell(database, ".schema"), schemaBefore);
}

TEST(CatalogueDatabase, ConnectionHasForeignKeysAndNormalSync) {
    TempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    // The inner object is built directly because foreign_keys and synchronous belong to one
    // connection and are not stored in the file. An outside shell would report its own settings,
    // so the queries must run on this very handle.
    SampleLibrary::Impl impl(database.string());
    ASSERT_NE(impl.db.get(), nullptr) << impl.lastError;

    // Returns the first column of the first row as an integer. The statement lives only for the
    // one call, so no query is left open on the connection when the inserts and deletes below run.
    auto single = [&](const char* sql) {
        tarq::catalogue::Statement statement(impl.db.get(), sql);
        EXPECT_EQ(sqlite3_step(statement.get()), SQLITE_ROW) << sql;
        return sqlite3_column_int64(statement.get(), 0);
    };
    EXPECT_EQ(single("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(single("PRAGMA synchronous"), 1);          // NORMAL
    EXPECT_NE(sqlite3_db_mutex(impl.db.get()), nullptr); // serialized: one handle may serve several threads
    // Zero means that the main database is open for writing. SQLite returns 1 for a read-only one
    // and -1 for a name it does not know, so the exact comparison rules out both.
    EXPECT_EQ(sqlite3_db_readonly(impl.db.get(), "main"), 0);

    // A source's records and overrides go with it; its provenance row stays.
    tarq::platform::execute(impl.db.get(), R"sql(
        INSERT INTO sources (id, root_path, path, name, project, instrument, musical_key, bpm, bpm_confidence,
          duration, peak_dbfs, rms_dbfs, sample_rate, channels, frame_count, active_start, active_end, size_bytes,
          modified, waveform)
          VALUES ('s', '/r', '/r/a.wav', 'a.wav', '', '', '', 0, 0, 1, 0, 0, 44100, 1, 44100, 0, 44100, 1, 1, x'');
        INSERT INTO records (id, source_id, display_name, kind, start_frame, end_frame, bars, duration, search_text)
          VALUES ('r', 's', 'a', 1, 0, 1, 0, 1, 'a');
        INSERT INTO record_kind_overrides (source_id, start_frame, end_frame, kind, updated) VALUES ('s', 0, 1, 2, 5);
        INSERT INTO provenance_inventory (path, root_path, provenance, confidence, reason, size_bytes, modified,
          indexed) VALUES ('/r/a.wav', '/r', 0, 1, 'own', 1, 1, 1);
        INSERT INTO session_inventory (path, root_path, name, size_bytes, modified, tempo, parsed, error_text)
          VALUES ('/r/s.als', '/r', 's', 1, 1, 0, 1, '');
        INSERT INTO session_references (session_path, source_path, relative_path, track_name, clip_name)
          VALUES ('/r/s.als', '/r/a.wav', 'a.wav', 't', 'c');
        INSERT INTO session_roots (session_path, root_path) VALUES ('/r/s.als', '/r');
        DELETE FROM sources WHERE id = 's';
        DELETE FROM session_inventory WHERE path = '/r/s.als';
    )sql");
    // The five counts follow the order of the subqueries: records and overrides fall to 0 with
    // their source, provenance stays at 1, and references and roots fall to 0 with their session.
    // The numbers come from a second connection, so they also show that the changes were
    // committed.
    EXPECT_EQ(shell(database, "SELECT (SELECT count(*) FROM records), (SELECT count(*) FROM record_kind_overrides), "
                              "(SELECT count(*) FROM provenance_inventory), (SELECT count(*) FROM session_references), "
                              "(SELECT count(*) FROM session_roots);"),
              "0|0|1|0|0\n");
    // A record of no source is refused.
    EXPECT_THROW(tarq::platform::execute(impl.db.get(), "INSERT INTO records (id, source_id, display_name, kind, "
                                                        "start_frame, end_frame, bars, duration, search_text) "
                                                        "VALUES ('x', 'none', 'a', 1, 0, 1, 0, 1, 'a')"),
                 std::runtime_error);
}

TEST(CatalogueDatabase, OldestLayoutGainsEveryColumnAndKeepsItsRows) {
    TempDir dir;
    const fs::path database = dir.path / "old.sqlite";
    // The shell builds the old file, so nothing of the current set-up code has touched it when the
    // library opens it for the first time. It holds five tables; session_references and
    // session_roots are among those it lacks.
    shell(database, oldestLayout);
    // Taken before the upgrade runs. The records table gains no column, so a plain SELECT * can be
    // compared afterwards without naming any columns.
    const std::string recordsBefore = shell(database, "SELECT * FROM records;");

    {
        SampleLibrary library(database.string());
        ASSERT_TRUE(library.valid()) << library.lastError();
        EXPECT_EQ(library.recordCount(), 1);
    }

    EXPECT_EQ(shell(database, objectsQuery), expectedObjects);
    // Added columns come last, in the order of the upgrade.
    EXPECT_EQ(python(database, "for t in ('sources', 'record_kind_overrides', 'session_inventory'):\n"
                               "    print(t, [r[1] for r in db.execute('PRAGMA table_info(' + t + ')')][-14:])\n"),
              "sources ['track_name', 'clip_name', 'context_signature', 'device', 'inode', 'changed_ns', "
              "'content_digest', 'asset_role', 'asset_confidence', 'asset_reason', 'instrument_class', "
              "'instrument_confidence', 'instrument_reason', 'classification_version']\n"
              "record_kind_overrides ['source_id', 'start_frame', 'end_frame', 'kind', 'updated', 'content_digest']\n"
              "session_inventory ['path', 'root_path', 'name', 'size_bytes', 'modified', 'tempo', 'parsed', "
              "'error_text', 'parser_version', 'content_digest']\n");
    // Every column of a fresh file is there, with the same type, constraint and default.
    for (const auto& [table, expected] : freshColumns) {
        // Sorted by name because physical positions differ between the two kinds of file. In a
        // fresh sources table device follows modified, while in an upgraded one it was appended
        // after context_signature. Type, constraint, default and key position must still agree
        // column by column.
        EXPECT_EQ(shell(database, std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                              "pragma_table_info('") +
                                      table + "') ORDER BY name;"),
                  sortedByName(expected))
            << table;
    }

    // Old rows keep their values and read the defaults in the new columns.
    EXPECT_EQ(shell(database,
                    "SELECT id, path, project, bpm, modified, hex(waveform), device, inode, changed_ns, "
                    "quote(content_digest), asset_role, asset_confidence, instrument_class, classification_version, "
                    "quote(track_name), quote(context_signature) FROM sources;"),
              "s1|/r/a.wav|Song|120.0|1700000000123456789|0102|0|0|0|''|8|0.0|0|0|''|''\n");
    EXPECT_EQ(shell(database, "SELECT * FROM records;"), recordsBefore);
    // The override keeps kind 3 and stays without a digest, because its source s1 has only the
    // empty default in content_digest and gives the backfill nothing to copy.
    EXPECT_EQ(shell(database, "SELECT source_id, kind, quote(content_digest) FROM record_kind_overrides;"),
              "s1|3|''\n");
    EXPECT_EQ(
        shell(database, "SELECT path, parser_version, quote(content_digest) FROM session_inventory ORDER BY path;"),
        "/r/rootless.als|0|''\n/r/set.als|0|''\n");
    EXPECT_EQ(shell(database, "SELECT path, indexed FROM provenance_inventory;"), "/r/a.wav|1\n");
    // The session-root backfill: only the set with a root, once.
    EXPECT_EQ(shell(database, "SELECT session_path, root_path FROM session_roots;"), "/r/set.als|/r\n");
    // The integrity check prints one line when all is well, and the foreign key check prints a row
    // for each violation. A result of "ok" alone therefore means that both passed, including for
    // the session root just filled in.
    EXPECT_EQ(shell(database, "PRAGMA integrity_check; PRAGMA foreign_key_check;"), "ok\n");
}

TEST(CatalogueDatabase, LaterLayoutGainsOnlyWhatItLacksAndOverridesTakeDigests) {
    TempDir dir;
    const fs::path database = dir.path / "later.sqlite";
    shell(database, intermediateLayout);
    // Python prints the list with a closing bracket and a newline at the end. The comparison after
    // the upgrade cuts off these two characters, so the names of the added columns can continue
    // the same list.
    const std::string sourceColumnsBefore =
        python(database, "print([r[1] for r in db.execute('PRAGMA table_info(sources)')])");

    {
        SampleLibrary library(database.string());
        ASSERT_TRUE(library.valid()) << library.lastError();
    }
    // The tables the file lacked entirely are created whole.
    EXPECT_EQ(shell(database, objectsQuery), expectedObjects);
    // The seven columns sources had stay where they were; the other seven follow.
    EXPECT_EQ(python(database, "print([r[1] for r in db.execute('PRAGMA table_info(sources)')])"),
              sourceColumnsBefore.substr(0, sourceColumnsBefore.size() - 2) +
                  ", 'asset_role', 'asset_confidence', 'asset_reason', 'instrument_class', 'instrument_confidence', "
                  "'instrument_reason', 'classification_version']\n");
    EXPECT_EQ(python(database, "print([r[1] for r in db.execute('PRAGMA table_info(session_inventory)')][-2:])"),
              "['parser_version', 'content_digest']\n");
    // The stored value 3 has to survive. A column that exists already must not be added again or
    // set back to its default of 0.
    EXPECT_EQ(shell(database, "SELECT path, parser_version FROM session_inventory;"), "/r/set.als|3\n");

    // Overrides of a hashed source take its digest; the others stay ''.
    const std::string backfilled = "hashed|0|10|'aaaa'\nhashed|10|20|'aaaa'\nmissing|0|10|''\nunhashed|0|10|''\n";
    const char* overridesQuery =
        "SELECT source_id, start_frame, end_frame, quote(content_digest) FROM record_kind_overrides ORDER BY 1, 2;";
    EXPECT_EQ(shell(database, overridesQuery), backfilled);

    // A later open fills overrides of sources hashed since, and leaves a stored
    // digest alone even when the source's content changed.
    shell(database, "UPDATE sources SET content_digest = 'bbbb' WHERE id IN ('hashed', 'unhashed');");
    {
        // The open runs with both sources now at bbbb. Only an empty digest is filled, so the
        // unhashed override goes from '' to bbbb, while the two hashed ones keep aaaa and from
        // then on differ from their source.
        SampleLibrary library(database.string());
        ASSERT_TRUE(library.valid()) << library.lastError();
    }
    EXPECT_EQ(shell(database, overridesQuery),
              "hashed|0|10|'aaaa'\nhashed|10|20|'aaaa'\nmissing|0|10|''\nunhashed|0|10|'bbbb'\n");
}

TEST(CatalogueDatabase, SessionRootBackfillAddsEachPairOnce) {
    TempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    { SampleLibrary created(database.string()); }
    shell(database,
          "INSERT INTO session_inventory (path, root_path, name, size_bytes, modified, tempo, parsed, error_text) "
          "VALUES ('/a/x.als', '/a', 'x', 1, 1, 0, 1, ''), ('/b/y.als', '', 'y', 1, 1, 0, 1, ''); "
          "INSERT INTO session_roots VALUES ('/a/x.als', '/other');");
    // The first open adds the pair of x.als and /a; the second and third find it present and must
    // not add it again. The pair with /other stays, since the key of session_roots covers both
    // columns and one session may have several roots. The set y.als has an empty root and gets no
    // row.
    for (int open = 0; open < 3; ++open) {
        SampleLibrary library(database.string());
        ASSERT_TRUE(library.valid()) << library.lastError();
    }
    EXPECT_EQ(shell(database, "SELECT session_path, root_path FROM session_roots ORDER BY 1, 2;"),
              "/a/x.als|/a\n/a/x.als|/other\n");
}

TEST(CatalogueDatabase, BareFileNameIsCreatedInTheWorkingFolder) {
    TempDir dir;
    // The working folder belongs to the whole process, so it is saved here and put back before the
    // checks. The library has to be opened and closed in between, as its name is relative to that
    // folder.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    {
        SampleLibrary library("bare.sqlite");
        EXPECT_TRUE(library.valid()) << library.lastError();
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_regular_file(dir.path / "bare.sqlite"));
    // Eleven is the number of table rows in expectedObjects. The path given to the shell is
    // absolute, so this reads the file in the temporary folder whatever the working folder is by
    // now.
    EXPECT_EQ(shell(dir.path / "bare.sqlite", "SELECT count(*) FROM sqlite_master WHERE type = 'table';"), "11\n");
}

TEST(CatalogueDatabase, SpecialNamesOpenTheFileOfThatName) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path);
    // Read as URIs these would open other.sqlite, read-only or elsewhere;
    // ":memory:" would keep the catalogue in memory only.
    const std::string names[] = {"file:other.sqlite?mode=ro", "FILE:other.sqlite",
                                 "File:" + (dir.path / "other.sqlite").string(), ":memory:"};
    // Results are collected and checked only after the working folder is restored. A fatal
    // assertion inside the loop would return from the test early and leave the later tests running
    // in a folder that is about to be removed.
    bool allValid = true;
    for (const std::string& name : names) {
        SampleLibrary library(name);
        allValid = allValid && library.valid();
    }
    // The empty name would be a temporary database that vanishes on close.
    SampleLibrary unnamed("");
    // Both values are copied while the temporary folder is still current, so that the checks can
    // wait until the old one is back. The handle itself lives on to the end of the test.
    const bool unnamedValid = unnamed.valid();
    const std::string unnamedError = unnamed.lastError();
    fs::current_path(previous);
    EXPECT_TRUE(allValid);
    EXPECT_FALSE(unnamedValid);
    EXPECT_EQ(unnamedError, "unable to open database file: (no name): Is a directory");
    // The full path is used here because the shell would take the bare name to mean a database in
    // memory and report no tables.
    EXPECT_EQ(shell(dir.path / ":memory:", "SELECT count(*) FROM sqlite_master WHERE type = 'table';"), "11\n");
    // Had one of the first three names been read as a URI, the file would be other.sqlite in this
    // folder. Its absence rules that out for all of them together.
    EXPECT_FALSE(fs::exists(dir.path / "other.sqlite"));
    EXPECT_TRUE(fs::is_regular_file(dir.path / "file:other.sqlite?mode=ro"));
    EXPECT_TRUE(fs::is_regular_file(dir.path / "FILE:other.sqlite"));
    // The third name holds an absolute path after the prefix. Taken literally it is a relative
    // path whose first folder is called "File:", followed by the folders of the temporary path, so
    // the open has to create that chain inside the working folder.
    EXPECT_TRUE(fs::is_regular_file(dir.path / "File:" / dir.path.relative_path() / "other.sqlite"));
    EXPECT_EQ(shell(dir.path / "FILE:other.sqlite", "SELECT count(*) FROM sqlite_master WHERE type = 'table';"),
              "11\n");
}

TEST(CatalogueDatabase, OpenFailuresLeaveAnInvalidHandleWithTheirText) {
    TempDir dir;
    fs::create_directory(dir.path / "folder");
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before any open is tried. A regular file at this place makes it impossible to create the
    // folder sub below it.
    std::ofstream(dir.path / "blocker") << "a file where a folder is needed";
    // 4096 bytes are enough for SQLite to read a full header and find that it is not one. An empty
    // file would not do, because SQLite accepts that as a new database.
    const std::string notDatabase(4096, 'x');
    std::ofstream(dir.path / "text.sqlite", std::ios::binary) << notDatabase;

    struct Case {
        const char* name;
        fs::path database;
        std::string error;
    };
    const Case cases[] = {
        {"file in the way of the folder", dir.path / "blocker" / "sub" / "catalogue.sqlite",
         "cannot create TARQ database directory: " + std::generic_category().message(ENOTDIR)},
        {"not a database", dir.path / "text.sqlite", "file is not a database"},
        {"a folder at the path", dir.path / "folder", "database is a folder: " + (dir.path / "folder").string()},
    };
    for (const Case& c : cases) {
        SampleLibrary library(c.database.string());
        EXPECT_FALSE(library.valid()) << c.name;
        EXPECT_EQ(library.lastError(), c.error) << c.name;
        // Nothing of an invalid handle touches the file or the text.
        EXPECT_EQ(library.recordCount(), 0) << c.name;
        EXPECT_EQ(library.lastError(), c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir.path / "blocker" / "sub"));
    // The failed open must leave a foreign file byte for byte as it was, and the next line checks
    // that no log was put beside it.
    EXPECT_EQ(readFile(dir.path / "text.sqlite"), notDatabase);
    EXPECT_FALSE(fs::exists(dir.path / "text.sqlite-wal"));
}

// Another process holds the write lock until released.
const char* const writeLockHolder = "import sqlite3, sys, time\n"
                                    "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                    "db.execute('BEGIN IMMEDIATE')\n"
                                    "print('locked', flush=True)\n"
                                    "sys.stdin.read()\n";

TEST(CatalogueDatabase, LockedDatabaseFailsAtOnceWhenOpeningMustChangeIt) {
    TempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    { SampleLibrary created(database.string()); }
    // Each case damages or extends a current catalogue in one way only, so that the open has a
    // single thing to write. A step that tried to write nothing would let the open succeed under
    // the lock and fail the test.
    struct Case {
        const char* name;
        const char* change; // what leaves the open something to do
    };
    const Case cases[] = {
        {"index", "DROP INDEX records_kind_idx"},
        {"root index of an older file", "DROP INDEX sources_root_idx"},
        {"search order indexes of an older file",
         "DROP INDEX sources_instrument_order_idx; DROP INDEX sources_exact_order_idx; "
         "DROP INDEX sources_full_mix_order_idx; DROP INDEX records_source_name_idx; "
         "DROP INDEX provenance_path_class_idx"},
        {"table", "DROP TABLE session_roots"},
        {"search keys of an older file",
         "DROP TRIGGER sources_search_keys_insert; DROP TRIGGER sources_search_keys_update; "
         "DROP TRIGGER sources_search_keys_delete; DROP TABLE source_search_keys; "
         "DROP TABLE source_search_pending"},
        {"search key trigger", "DROP TRIGGER sources_search_keys_update"},
        {"override backfill",
         "INSERT INTO sources (id, root_path, path, name, project, instrument, musical_key, bpm, bpm_confidence, "
         "duration, peak_dbfs, rms_dbfs, sample_rate, channels, frame_count, active_start, active_end, size_bytes, "
         "modified, content_digest, waveform) VALUES ('s', '/r', '/r/a.wav', 'a.wav', '', '', '', 0, 0, 0, 0, 0, "
         "0, 1, 0, 0, 0, 0, 0, 'digest', x'');"
         "INSERT INTO record_kind_overrides (source_id, start_frame, end_frame, kind, updated) "
         "VALUES ('s', 0, 1, 1, 0)"},
        {"session-root backfill",
         "INSERT INTO session_inventory (path, root_path, name, size_bytes, modified, tempo, parsed, error_text) "
         "VALUES ('/r/a.als', '/r', 'a', 0, 0, 0, 1, '')"},
    };
    for (const Case& c : cases) {
        // The change has to be made before the holder starts, because the holder's lock would
        // refuse this write as well.
        executeSql(database, c.change);
        PythonHolder holder(writeLockHolder, database);
        {
            // Measured around the constructor alone, so that starting the Python process does not
            // count towards the time.
            const auto start = std::chrono::steady_clock::now();
            SampleLibrary library(database.string());
            // No busy timeout: an open that waited would take at least the time
            // other connections wait, however loaded the machine.
            EXPECT_LT(std::chrono::steady_clock::now() - start,
                      std::chrono::milliseconds(tarq::platform::storeBusyTimeoutMs))
                << c.name;
            EXPECT_FALSE(library.valid()) << c.name;
            EXPECT_EQ(library.lastError(), "database is locked") << c.name;
        }
        // The holder ends its script when its input closes, and an exit code of 0 shows that it
        // held the lock without an error of its own. The lock is gone before the second open
        // below.
        EXPECT_EQ(holder.release(), 0) << c.name;

        // With the lock released the same file opens and the pending change is made. This also
        // brings the catalogue up to date for the next case, which relies on having only its own
        // change outstanding.
        SampleLibrary library(database.string());
        EXPECT_TRUE(library.valid()) << c.name << ": " << library.lastError();
    }
    // These checks run after all the cases on the one shared file. A valid handle alone would not
    // show that the missing work was done, so they look at the results themselves: the copied
    // digest, the added root and the recreated indexes.
    EXPECT_EQ(scalar(database, "SELECT content_digest FROM record_kind_overrides"), "digest");
    EXPECT_EQ(scalar(database, "SELECT root_path FROM session_roots"), "/r");
    EXPECT_EQ(scalar(database, "SELECT count(*) FROM sqlite_master WHERE name = 'records_kind_idx'"), "1");
    EXPECT_EQ(scalar(database, "SELECT sql FROM sqlite_master WHERE name = 'sources_root_idx'"),
              "CREATE INDEX sources_root_idx ON sources(root_path)");
}

// Opening a current catalogue only reads: it opens, and is read, while
// another process holds the write lock.
TEST(CatalogueDatabase, ACurrentCatalogueOpensAndReadsWhileAnotherProcessWrites) {
    TempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    { SampleLibrary created(database.string()); }
    // Rows the backfills have nothing to do for: an override whose source has
    // no digest, a set without a root.
    executeSql(
        database,
        "INSERT INTO sources (id, root_path, path, name, project, instrument, musical_key, bpm, bpm_confidence, "
        "duration, peak_dbfs, rms_dbfs, sample_rate, channels, frame_count, active_start, active_end, size_bytes, "
        "modified, waveform) VALUES ('s', '/r', '/r/a.wav', 'a.wav', '', '', '', 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, "
        "0, x'');"
        "INSERT INTO records (id, source_id, display_name, kind, start_frame, end_frame, bars, duration, "
        "search_text) VALUES ('r', 's', 'a', 1, 0, 1, 0, 0, 'a');"
        "INSERT INTO record_kind_overrides (source_id, start_frame, end_frame, kind, updated) VALUES ('s', 0, 1, 2, 0);"
        "INSERT INTO session_inventory (path, root_path, name, size_bytes, modified, tempo, parsed, error_text) "
        "VALUES ('/r/a.als', '', 'a', 0, 0, 0, 1, '')");
    // Started after the rows are in, since it takes the write lock and keeps it until released. In
    // WAL mode a writer does not block readers, so what follows succeeds only as long as the open
    // has nothing to write.
    PythonHolder holder(writeLockHolder, database);
    SampleLibrary library(database.string());
    EXPECT_TRUE(library.valid()) << library.lastError();
    // The count of 1 shows that stored rows can be read under the lock, not only that the handle
    // was opened.
    EXPECT_EQ(library.recordCount(), 1);
    EXPECT_EQ(library.lastError(), "");
    EXPECT_EQ(holder.release(), 0);
}

// Processes that open and index one new catalogue at once, released
// together by a pipe, in many rounds. One refused with SQLite's lock message,
// as a writer meeting another's lock is, opens again at once, as a script
// would, and so meets the other's set-up at every step: it must see no
// schema or the whole one, never a half-built one. So each process indexes
// fully, or stops with the lock message, and the file then has the schema
// of a catalogue made alone.
TEST(CatalogueDatabase, ProcessesCreatingOneCatalogueAtOnceSeeTheWholeSchemaOrALock) {
    SessionTempDir dir;
    const fs::path root = dir.path / "music";
    // A short tone gives the indexing run something to store, so that every process also writes
    // rows after the set-up and can meet the lock there too.
    writeTone(root / "Night Drive" / "Recordings" / "bass take.wav", 0.1, 110.0);
    const fs::path alone = dir.path / "alone.sqlite";
    { SampleLibrary made(alone.string()); }
    // The reference comes from a catalogue made by one process without competition. The check that
    // follows guards against an empty reference, which would match a round that produced no schema
    // at all.
    const std::string schema = shell(alone, ".schema");
    ASSERT_NE(schema, "");

    constexpr int rounds = 100;
    constexpr int processes = 3;
    const std::string locked = "database is locked";
    // Counts each distinct outcome over all rounds, up to 300 reports from 100 rounds of three
    // processes. An unexpected text is then printed once with its number of occurrences.
    std::map<std::string, int> outcomes;
    for (int round = 0; round < rounds; ++round) {
        const fs::path database = dir.path / ("round-" + std::to_string(round) + ".sqlite");
        int barrier[2];
        // The pipe serves only as a starting signal and no byte is ever written to it. A read on
        // it blocks while a write end is open anywhere, and returns 0 as soon as the last one is
        // closed.
        ASSERT_EQ(::pipe2(barrier, O_CLOEXEC), 0);
        std::vector<std::unique_ptr<RunningChild>> children;
        for (int i = 0; i < processes; ++i) {
            // Each child inherits a copy of the write end and has to close it first. If one kept
            // its copy open, neither it nor its siblings would ever see the end of the pipe, and
            // the round would hang.
            children.push_back(std::make_unique<RunningChild>([&](int report) {
                ::close(barrier[1]);
                char byte = 0;
                // Only an interrupted read is repeated. The normal way out is a return of 0, when
                // the parent has closed its write end.
                while (::read(barrier[0], &byte, 1) < 0 && errno == EINTR) {
                }
                // This stays the outcome only if every attempt meets the lock. It is not among the
                // accepted texts, so a process that is locked out for good fails the test instead
                // of hanging.
                std::string outcome = "never opened";
                for (int attempt = 0; attempt < 1000000; ++attempt) {
                    SampleLibrary library(database.string());
                    // Only the lock message leads to another attempt. Any other failure is
                    // recorded and ends the loop, so a half-built schema would show up under its
                    // own message and not be hidden by a retry.
                    if (!library.valid() && library.lastError() == locked) continue;
                    outcome = "refused: " + library.lastError();
                    if (library.valid()) {
                        // Runs on the handle that has just been opened. A lock met from here on is
                        // not retried; it ends as "stopped: database is locked", which the check
                        // after the rounds accepts.
                        const IndexSummary summary = library.indexDirectory(root.string(), IndexOptions{});
                        outcome =
                            summary.failed == 0 && summary.error.empty() ? "indexed" : "stopped: " + summary.error;
                    }
                    break;
                }
                return writeReport(report, outcome) ? 0 : 1;
            }));
        }
        ::close(barrier[0]);
        ::close(barrier[1]); // releases them all at once
        // All children have to be waited for before the schema is read, as one of them could still
        // be writing it. The exit code tells whether the report could be sent, and the report
        // tells what happened.
        for (const std::unique_ptr<RunningChild>& child : children) {
            const ChildOutcome& outcome = child->wait();
            EXPECT_EQ(outcome.exitCode(), 0);
            ++outcomes[outcome.report];
        }
        EXPECT_EQ(shell(database, ".schema"), schema) << "round " << round;
    }
    for (const auto& [outcome, count] : outcomes) {
        EXPECT_TRUE(outcome == "indexed" || outcome == "stopped: " + locked) << count << " times: " << outcome;
    }
    // Without this the test would pass if every process in every round stopped at the lock.
    // Looking up a text that was never counted gives 0 and fails here.
    EXPECT_GT(outcomes["indexed"], 0);
}

// A set-up step that fails is not passed over: the open fails with SQLite's
// message, and the set-up is rolled back whole, leaving the file as it was.
// The conflicting objects are made with the sqlite3 shell.
TEST(CatalogueDatabase, AFailingSetUpStepFailsTheOpenAndLeavesTheFileAsItWas) {
    TempDir dir;
    const fs::path current = dir.path / "current.sqlite";
    { SampleLibrary made(current.string()); }
    struct Case {
        const char* name;
        // When set, the case starts from a copy of the finished catalogue, which means that a
        // failing open also has existing tables and triggers to leave alone.
        bool fromCurrent; // else a new file
        const char* sql;
        const char* error;
    };
    // The messages are those SQLite gives when a column is added to a view and when DROP TABLE is
    // used on one. Comparing them exactly shows which step failed and that its text reached the
    // caller unchanged.
    const Case cases[] = {
        {"a new file with a view named like a catalogue table", false, "CREATE VIEW sources AS SELECT 1 AS id",
         "Cannot add a column to a view"},
        {"a new file with a view named like the title order table", false,
         "CREATE VIEW source_title_order AS SELECT 1 AS x", "use DROP VIEW to delete view source_title_order"},
        {"a current catalogue whose title order table is a view", true,
         "DROP TABLE source_title_order; CREATE VIEW source_title_order AS SELECT 1 AS x",
         "use DROP VIEW to delete view source_title_order"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case a file of its own, so what one failed open leaves behind
        // cannot affect the next.
        const fs::path database = dir.path / ("case-" + std::to_string(++number) + ".sqlite");
        if (c.fromCurrent) fs::copy_file(current, database);
        // WAL mode is recorded in the header of the file. It is set before the digest is taken,
        // because an open that switched the mode itself would change those bytes even if
        // everything else were rolled back.
        shell(database, std::string("PRAGMA journal_mode=WAL; ") + c.sql);
        const std::string digest = sha256sum(database);
        const std::string schema = shell(database, ".schema");
        {
            SampleLibrary library(database.string());
            EXPECT_FALSE(library.valid());
            EXPECT_EQ(library.lastError(), c.error);
        }
        // The schema is compared as well as the digest. If the digests differ, this shows whether
        // an object was added or lost, or whether only the bytes changed.
        EXPECT_EQ(shell(database, ".schema"), schema);
        EXPECT_EQ(sha256sum(database), digest);
        // Committed changes can sit in a log beside the database. With no log left, the digest of
        // the main file covers all that is stored.
        EXPECT_FALSE(fs::exists(database.string() + "-wal"));
    }
}

// The lock holder's ready line may come in pieces, and it may still write
// after it was told to end: neither may fail or kill it.
TEST(CatalogueDatabase, TheLockHolderReadsItsWholeReadyLineAndDrainsItsOutput) {
    TempDir dir;
    // os.write passes each piece on at once, without Python's buffering, so the word "locked"
    // arrives in three parts with pauses between them. After its input closes the script writes 64
    // times 4096 bytes, 262144 in all, which is more than a Linux pipe holds by default. It can
    // finish only if the reader goes on reading.
    const std::string program = "import sys, os, time\n"
                                "os.write(1, b'lo')\n"
                                "time.sleep(0.05)\n"
                                "os.write(1, b'cked')\n"
                                "time.sleep(0.05)\n"
                                "os.write(1, b'\\n')\n"
                                "sys.stdin.read()\n"
                                "for _ in range(64): os.write(1, b'x' * 4096)\n";
    PythonHolder holder(program, dir.path);
    // If the output were left unread the script would block, and if the pipe were closed early it
    // would end with an error. An exit code of 0 excludes both.
    EXPECT_EQ(holder.release(), 0);
}

// Root passes every permission check, so these cases run as nobody.
TEST(CatalogueDatabase, PermissionFailuresAsUnprivilegedUser) {
    TempDir dir;
    const fs::path owned = dir.path / "owned";
    fs::create_directory(owned);
    // Changing the owner takes root rights, so the test stops here without them. Nobody owns this
    // folder, which leaves the mode of the files inside as the only obstacle in the last two
    // cases.
    ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0);
    const fs::path readOnly = owned / "read-only.sqlite";
    const fs::path current = owned / "current.sqlite";
    { SampleLibrary created(readOnly.string()); }
    // Checkpointed and closed: the file alone holds the catalogue, its log
    // kept empty beside it.
    ASSERT_EQ(fs::file_size(owned / "read-only.sqlite-wal"), 0u);
    // Leaving WAL mode puts everything into the one file and removes the log. That lets the plain
    // copy below be complete, and a reader without write permission then needs no log files beside
    // the database.
    shell(readOnly, "PRAGMA journal_mode=DELETE;");
    // The copy is made before the index is dropped. The two files therefore differ only in that
    // index, and so do the two expected results.
    fs::copy_file(readOnly, current);
    // One index short of current: opening must write.
    shell(readOnly, "DROP INDEX records_kind_idx;");
    for (const fs::path& file : {readOnly, current}) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        // Mode 0444 withholds writing even from the owner, which nobody has just become. The
        // ownership is set first and the mode second for both files.
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    }
    ::chmod(dir.path.c_str(), 0755);

    // Each check returns its own number instead of using a test assertion, and the first one that
    // fails decides the status. The message at the end lists what the numbers stand for.
    const int status = asNobody([&] {
        // A folder that cannot be created.
        SampleLibrary denied((dir.path / "new" / "catalogue.sqlite").string());
        // The temporary folder was not handed to nobody, and its mode 0755 lets others enter it
        // but not create anything in it. The folder "new" can therefore not be made.
        if (denied.valid()) return 11;
        if (denied.lastError() != "cannot create TARQ database directory: " + std::generic_category().message(EACCES))
            return 12;
        // A read-only catalogue cannot be brought up to date.
        SampleLibrary readOnlyLibrary(readOnly.string());
        // The missing index has to be created, which the file mode forbids. The open fails as a
        // whole; it does not fall back to a handle that could at least read.
        if (readOnlyLibrary.valid()) return 13;
        if (readOnlyLibrary.lastError() != "attempt to write a readonly database") return 14;
        // A current one opens read-only and is read.
        SampleLibrary currentLibrary(current.string());
        // The same owner, mode and content apart from the index lead to a valid handle here, so it
        // is the need to write and not the file mode that decides. The count is 0 because no
        // record was ever stored, and the empty error text separates this from a failed count.
        if (!currentLibrary.valid()) return 15;
        if (currentLibrary.recordCount() != 0 || currentLibrary.lastError() != "") return 16;
        return 0;
    });
    EXPECT_EQ(status, 0) << "100 drop failed, 101 crashed, 11/12 folder case, 13/14 read-only case, 15/16 current";
    EXPECT_FALSE(fs::exists(dir.path / "new"));
}

TEST(CatalogueDatabase, RecordCountReportsFailuresThroughLastError) {
    TempDir dir;
    const fs::path database = dir.path / "catalogue.sqlite";
    // This handle stays open for the whole test while other processes change the file, so each
    // count has to notice changes made elsewhere.
    SampleLibrary library(database.string());
    ASSERT_TRUE(library.valid()) << library.lastError();
    shell(database,
          "INSERT INTO sources (id, root_path, path, name, project, instrument, musical_key, bpm, bpm_confidence, "
          "duration, peak_dbfs, rms_dbfs, sample_rate, channels, frame_count, active_start, active_end, size_bytes, "
          "modified, waveform) VALUES ('s', '/r', '/r/a.wav', 'a.wav', '', '', '', 0, 0, 1, 0, 0, 44100, 1, 44100, 0, "
          "44100, 1, 1, x'');"
          "INSERT INTO records (id, source_id, display_name, kind, start_frame, end_frame, bars, duration, "
          "search_text) VALUES ('1', 's', 'a', 1, 0, 1, 0, 1, ''), ('2', 's', 'b', 1, 1, 2, 0, 1, ''), "
          "('3', 's', 'c', 2, 2, 3, 0, 1, '');");
    // The three records have two different kinds and share one source, so neither a count by kind
    // nor a count of sources would give 3.
    EXPECT_EQ(library.recordCount(), 3);
    EXPECT_EQ(library.lastError(), "");

    // Another connection drops the table: the first count fails in its step,
    // which gives 0 alone; the next fails to prepare and says why.
    shell(database, "DROP TABLE records;");
    EXPECT_EQ(library.recordCount(), 0);
    // The connection still had the old schema in memory for the call before, so preparing
    // succeeded and the change was found only when stepping. That made SQLite reload the schema,
    // and now the statement cannot be prepared at all.
    EXPECT_EQ(library.recordCount(), 0);
    EXPECT_EQ(library.lastError(), "no such table: records");
}

TEST(CatalogueDatabase, MovedFromHandleIsUnavailable) {
    TempDir dir;
    SampleLibrary first((dir.path / "catalogue.sqlite").string());
    ASSERT_TRUE(first.valid());
    // Ownership of the open database passes to the second handle, and the first is left without
    // one. Calls on it have to cope with that, so the lines below check that it answers with fixed
    // values.
    SampleLibrary second(std::move(first));
    EXPECT_TRUE(second.valid());
    EXPECT_FALSE(first.valid()); // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_EQ(first.lastError(), "TARQ library is unavailable");
    EXPECT_EQ(first.recordCount(), 0);
    // Asked again after the count, to show that a call on the empty handle changes nothing about
    // its answer.
    EXPECT_EQ(first.lastError(), "TARQ library is unavailable");
}

TEST(CatalogueDatabase, StatementHelpers) {
    TempDir dir;
    // Built directly to reach the raw database handle, which the helper functions take as their
    // first argument.
    SampleLibrary::Impl impl((dir.path / "catalogue.sqlite").string());
    ASSERT_NE(impl.db.get(), nullptr) << impl.lastError;
    using namespace tarq::platform;

    EXPECT_TRUE(columnExists(impl.db.get(), "sources", "classification_version"));
    // SQLite itself ignores case in column names, but this helper does not. Code that calls it has
    // to spell the name exactly as the schema does, or it will take an existing column for a
    // missing one.
    EXPECT_FALSE(columnExists(impl.db.get(), "sources", "Classification_Version")); // exact bytes only
    EXPECT_FALSE(columnExists(impl.db.get(), "sources", "classification"));
    // A table that does not exist is answered with false and no exception, just like a missing
    // column.
    EXPECT_FALSE(columnExists(impl.db.get(), "no_such_table", "id"));

    // The text is compared as well as the type, because callers pass it on as the reason.
    // ADD_FAILURE covers the case in which nothing is thrown and the handler is skipped.
    try {
        execute(impl.db.get(), "SELECT FROM nothing");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "near \"FROM\": syntax error");
    }
    // The statement is prepared in the constructor, so a syntax error is thrown there and not at
    // the first step.
    EXPECT_THROW(Statement(impl.db.get(), "SELEC 1"), std::runtime_error);

    // A rollback with no transaction open fails quietly; one inside undoes it.
    rollbackNoThrow(impl.db.get());
    // Opens a real transaction, so that the second rollback has an insert to undo. Without it the
    // insert would be committed at once and the count below would be 1.
    execute(impl.db.get(), "BEGIN IMMEDIATE");
    execute(impl.db.get(), "INSERT INTO session_inventory (path, root_path, name, size_bytes, modified, tempo, parsed, "
                           "error_text) VALUES ('/s.als', '/', 's', 1, 1, 0, 1, '')");
    rollbackNoThrow(impl.db.get());
    Statement count(impl.db.get(), "SELECT count(*) FROM session_inventory");
    ASSERT_EQ(sqlite3_step(count.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count.get(), 0), 0);

    // run() requires the statement to finish in one step.
    Statement insert(impl.db.get(), "INSERT INTO session_roots (session_path, root_path) VALUES (?1, ?2)");
    // Parameters are numbered from 1, and bind returns the statement so that calls can be chained.
    // No session has the path /nowhere.als, so the insert breaks the foreign key and fails when it
    // runs, not when it is bound.
    insert.bind(1, "/nowhere.als").bind(2, "/");
    try {
        insert.run();
        ADD_FAILURE() << "foreign key not enforced";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "FOREIGN KEY constraint failed");
    }
    // A SELECT delivers a row on its first step and is not finished by it, which run treats as an
    // error. Queries have to be stepped by hand, as the count above is.
    Statement select(impl.db.get(), "SELECT 1");
    EXPECT_THROW(select.run(), std::runtime_error);
}

TEST(CatalogueDatabase, EnumerationNames) {
    using tarq::AudioAssetRole;
    using tarq::InstrumentClass;
    using tarq::SampleKind;
    // The values 7 and -1 have no name of their own and get the one of value 0. A stored number
    // outside the range still gives a printable name and not a null pointer.
    const std::pair<int, const char*> kinds[] = {{0, "Original"},  {1, "Loop"},     {2, "One-shot"}, {3, "Stem"},
                                                 {4, "Recording"}, {7, "Original"}, {-1, "Original"}};
    for (const auto& [value, name] : kinds) EXPECT_STREQ(tarq::sampleKindName(static_cast<SampleKind>(value)), name);
    // Value 9 lies just past the last named class and falls back to the text of value 0. Value 8
    // is different: it is a class in its own right, with the name "other instrument".
    const std::pair<int, const char*> instruments[] = {{0, "unknown instrument"},
                                                       {1, "bass guitar"},
                                                       {2, "synth bass"},
                                                       {3, "bass"},
                                                       {4, "drums"},
                                                       {5, "vocals"},
                                                       {6, "synth"},
                                                       {7, "guitar"},
                                                       {8, "other instrument"},
                                                       {9, "unknown instrument"}};
    for (const auto& [value, name] : instruments)
        EXPECT_STREQ(tarq::instrumentClassName(static_cast<InstrumentClass>(value)), name);
    // The fallback here is the text of role 8, not that of role 0 as in the two lists above. Role
    // 8 is also the default of the asset_role column, so an upgraded row and an out-of-range value
    // read the same.
    const std::pair<int, const char*> roles[] = {
        {0, "Source recording"}, {1, "Isolated take"}, {2, "Instrument clip"}, {3, "Stem"},
        {4, "Loop / resample"},  {5, "Full mix"},      {6, "Master"},          {7, "Reference"},
        {8, "Unknown asset"},    {9, "Unknown asset"}};
    for (const auto& [value, name] : roles)
        EXPECT_STREQ(tarq::audioAssetRoleName(static_cast<AudioAssetRole>(value)), name);

    // Runs one step past the known roles at both ends. Only 5, 6 and 7 count as whole
    // arrangements, which are the full mix, the master and the reference; 4 and 8 check the
    // borders, and -1 and 9 must give false.
    for (int value = -1; value <= 9; ++value) {
        EXPECT_EQ(tarq::isWholeArrangementRole(static_cast<AudioAssetRole>(value)), value >= 5 && value <= 7) << value;
    }
}

} // namespace tarq::test
