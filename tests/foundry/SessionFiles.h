#pragma once
// Session files for the foundry's tests: a Live Set with a chosen master
// tempo, and Logic Pro style MetaData.plist files that Python's plistlib
// writes in XML or binary form.

#include "support/LiveSets.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarq::test {

namespace fs = std::filesystem;

// The small set in the application's structure with the main track's manual
// tempo replaced by tempo (written as given), gzip-compressed as the
// application saves it.
inline void writeLiveSet(const fs::path& path, const std::string& tempo) {
    std::string xml = smallLiveSetXml();
    const std::string manual = "<Manual Value=\"120\" />";
    const std::size_t main = xml.find("<MainTrack");
    const std::size_t at = main == std::string::npos ? main : xml.find(manual, xml.find("<Tempo>", main));
    if (at == std::string::npos) throw std::runtime_error("the small set has no main tempo");
    xml.replace(at, manual.size(), "<Manual Value=\"" + tempo + "\" />");
    writeCompressedLiveSet(path, xml);
}

// Property lists written by plistlib, all in one Python run; root is a
// Python expression, such as "{'BeatsPerMinute': 96.0}".
struct PlistFile {
    fs::path path;
    std::string root;
    bool binary = false;
};

// A Python string literal of text.
inline std::string pythonString(const std::string& text) {
    std::string result = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') result += '\\';
        result += c;
    }
    return result + "'";
}

inline void writePlists(const std::vector<PlistFile>& files) {
    std::string script = "import plistlib\n";
    for (const PlistFile& file : files) {
        fs::create_directories(file.path.parent_path());
        script += "with open(" + pythonString(file.path.string()) + ",'wb') as f: plistlib.dump(" + file.root +
                  ", f, fmt=plistlib." + (file.binary ? "FMT_BINARY" : "FMT_XML") + ")\n";
    }
    TempDir scratch("tarq-foundry-plist");
    writeFile(scratch / "write.py", script);
    commandOutput("python3 " + quoted((scratch / "write.py").string()));
}

inline void writePlist(const fs::path& path, const std::string& root, bool binary) {
    writePlists({{path, root, binary}});
}

inline fs::path alternativePlist(const fs::path& bundle, const std::string& alternative) {
    return bundle / "Alternatives" / alternative / "MetaData.plist";
}

} // namespace tarq::test
