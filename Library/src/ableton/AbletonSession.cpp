#include "tarq/AbletonSession.h"

#include "GzipInput.h"
#include "Limits.h"
#include "LiveSetWalker.h"
#include "XmlText.h"

#include <filesystem>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tarq {

namespace {

using namespace ableton;

// No error or warning output, blank text dropped, no network, compact text
// nodes. Entity substitution and DTD loading are deliberately absent.
constexpr int kReaderOptions =
    XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_COMPACT;

constexpr int kElementStart = XML_READER_TYPE_ELEMENT;
constexpr int kElementEnd = XML_READER_TYPE_END_ELEMENT;
constexpr int kDocumentType = XML_READER_TYPE_DOCUMENT_TYPE;
constexpr int kEntity = XML_READER_TYPE_ENTITY;
constexpr int kEntityReference = XML_READER_TYPE_ENTITY_REFERENCE;

struct ReaderDeleter {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};
using Reader = std::unique_ptr<xmlTextReader, ReaderDeleter>;

// libxml2 still reports some problems through its error callbacks even with
// the no-error options; these keep them off standard error.
void ignoreXmlError(void*, xmlErrorPtr) {}
void ignoreGenericXmlError(void*, const char*, ...) {}

// Some reports (encoding and I/O failures) bypass the reader's handler and go
// to the thread's global handlers. Those are per thread in libxml2, so they
// are silenced for the duration of one read and then put back as they were.
class QuietXmlErrors {
public:
    QuietXmlErrors()
        : generic_(xmlGenericError), genericContext_(xmlGenericErrorContext), structured_(xmlStructuredError),
          structuredContext_(xmlStructuredErrorContext) {
        xmlSetGenericErrorFunc(nullptr, ignoreGenericXmlError);
        xmlSetStructuredErrorFunc(nullptr, ignoreXmlError);
    }
    ~QuietXmlErrors() {
        xmlSetGenericErrorFunc(genericContext_, generic_);
        xmlSetStructuredErrorFunc(structuredContext_, structured_);
    }
    QuietXmlErrors(const QuietXmlErrors&) = delete;
    QuietXmlErrors& operator=(const QuietXmlErrors&) = delete;

private:
    xmlGenericErrorFunc generic_;
    void* genericContext_;
    xmlStructuredErrorFunc structured_;
    void* structuredContext_;
};

void initialiseXmlOnce() {
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;
}

} // namespace

AbletonSessionMetadata inspectAbletonSession(const std::string& path) {
    // The throwing status query: a missing file reads as "not regular", any
    // other failure propagates with its errno.
    if (!std::filesystem::is_regular_file(std::filesystem::status(path)))
        throw std::runtime_error(kNotRegularFile + path);
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) throw std::runtime_error(kCannotSize + path);
    if (size > kCompressedLimit) throw std::runtime_error(kCompressedExceeded + path);

    // Declared before the reader so that it outlives it: freeing the reader
    // closes the gzip handle through closeGzip.
    GzipInput input(path);
    initialiseXmlOnce();
    const QuietXmlErrors quiet; // outlives the reader, so its teardown is quiet too
    Reader reader(xmlReaderForIO(readGzip, closeGzip, &input, path.c_str(), nullptr, kReaderOptions));
    if (!reader) throw std::runtime_error(kCannotCreateReader + path);
    xmlTextReaderSetStructuredErrorHandler(reader.get(), ignoreXmlError, nullptr);
    xmlTextReaderSetParserProp(reader.get(), XML_PARSER_LOADDTD, 0);
    xmlTextReaderSetParserProp(reader.get(), XML_PARSER_SUBST_ENTITIES, 0);

    LiveSetWalker walker(path, [&input] { return input.progress(); });
    try {
        std::uint64_t nodes = 0;
        int status = 0;
        while ((status = xmlTextReaderRead(reader.get())) == 1) {
            if (++nodes > kNodeLimit) throw std::runtime_error(kNodesExceeded + path);
            const int type = xmlTextReaderNodeType(reader.get());
            if (type == kElementStart || type == kElementEnd) {
                // Depth and name only for the nodes whose rules read them.
                const int depth = xmlTextReaderDepth(reader.get());
                const std::string_view name = localName(reader.get());
                if (type == kElementStart) walker.start(reader.get(), depth, name);
                else walker.end(depth, name);
            } else if (type == kDocumentType || type == kEntity || type == kEntityReference) {
                throw std::runtime_error(kForbiddenContent + path);
            }
        }

        if (input.limitExceeded()) throw std::runtime_error(kExpandedExceeded + path);
        if (status < 0) throw std::runtime_error(kInvalidXml + path);
        if (!walker.isLiveSet()) throw std::runtime_error(kNotLiveSet + path);
    } catch (const std::runtime_error&) {
        // References are kept behind the parser: one refused there came
        // earlier in the set than this failure, so it is the read's error.
        walker.throwEarlierRefusal();
        throw;
    }
    return walker.take();
}

} // namespace tarq
