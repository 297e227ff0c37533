/*
 * Holds the texts the command-line tests expect and the small parsers they read output with. The
 * usage text is compared whole with standard error, line end included, so a changed word in the
 * tool's text has to be changed here too. split cuts output into lines and lines into fields, and
 * keysOf builds on it to reduce a summary line to its names, the same form as
 * preflightSummaryKeys.
 */
#pragma once
// Reading what the tool prints: its usage text, lines and the key=value pairs
// of a summary line.

#include <sstream>
#include <string>
#include <vector>

namespace tarq::test {

// What the tool prints for words it cannot use.
inline const std::string usage =
    "usage: tarq_library_cli <database> index <directory> | index-review <directory> | search "
    "[--include-full-mixes] <query> | audit <original|review|imported> | export <id> <directory> | preflight "
    "[--max-entries N] [--max-seconds N] <root>... | preflight-report <scan-id> <destination.tsv> | enrich "
    "<scan-id> | hash <scan-id> [--all-audio] [--max-files N] [--max-bytes N] [--max-seconds N] | dedup-report "
    "<scan-id> <destination.tsv> | plan <scan-id> <library-root> <report.tsv> | copy <scan-id> <library-root> "
    "[--max-files N] [--max-bytes N] [--max-seconds N]\n";

// The keys of the summary line preflight prints, in order.
inline const std::vector<std::string> preflightSummaryKeys = {"scan_id",
                                                              "status",
                                                              "complete",
                                                              "entries",
                                                              "files",
                                                              "directories",
                                                              "recorded",
                                                              "errors",
                                                              "logical_bytes",
                                                              "allocated_bytes",
                                                              "audio",
                                                              "audio_bytes",
                                                              "supported_audio",
                                                              "unsupported_audio",
                                                              "sessions",
                                                              "session_packages",
                                                              "daw_assets",
                                                              "original_candidates",
                                                              "review_candidates",
                                                              "imported_candidates",
                                                              "symlinks_skipped",
                                                              "hidden_pruned",
                                                              "cross_device_pruned",
                                                              "same_file_matches",
                                                              "exact_path_matches",
                                                              "relative_path_size_matches",
                                                              "basename_size_matches",
                                                              "fingerprint"};

// The parts between separators; a trailing separator ends the last part
// without adding an empty one.
inline std::vector<std::string> split(const std::string& text, char separator) {
    // Empty parts in the middle are kept, so a blank field still counts: a, tab, tab, b gives
    // three parts, while a, tab, b, tab gives two. Empty text gives no parts at all, so a caller
    // must check before it takes the first.
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// The keys of a summary line's key=value pairs, in order.
inline std::vector<std::string> keysOf(const std::string& line) {
    std::vector<std::string> keys;
    // Cuts at the first equals sign, so a value may contain another: status=a=b gives status. A
    // word without one is kept whole, because find returns npos and substr then takes everything.
    // A value with a space in it would be split and its tail would show up as a further key.
    for (const std::string& pair : split(line, ' ')) keys.push_back(pair.substr(0, pair.find('=')));
    return keys;
}

} // namespace tarq::test
