#include "app/processor/SavedState.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace quillmora {

namespace {

constexpr std::uint32_t kStateMagic = 0x21324356; // "VC2!" read as a little-endian number

bool nameStart(unsigned char c) { return std::isalpha(c) != 0 || c == '_' || c == ':' || c >= 0x80; }

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i])
            return false;
    return true;
}

// The framework's parser recurses once per nested element and expands entities that a document type
// defines (without limit, and into itself). Our documents have neither a document type nor many elements,
// so a text with a document type, or with more element openings than a session holds (counted over every
// '<' that could open one, inside attribute values too, so the count bounds the depth whatever the text),
// is refused before it is parsed.
bool safeToParse(std::string_view text) {
    // The parser steps over the end of a text that ends inside a hexadecimal character reference ("&#x4"),
    // and reads on past its buffer. Only the last reference can run to the end: hex digits hold no '&'.
    if (const std::size_t ref = text.rfind("&#"); ref != std::string_view::npos && ref + 2 < text.size() &&
                                                  (text[ref + 2] == 'x' || text[ref + 2] == 'X')) {
        const std::string_view digits = text.substr(ref + 3);
        if (digits.size() <= 8 && std::all_of(digits.begin(), digits.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            }))
            return false;
    }
    int openings = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '<')
            continue;
        if (startsWithNoCase(text, i, "<!doctype") || startsWithNoCase(text, i, "<!entity"))
            return false;
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (next != '/' && next != '?' && next != '!' && ++openings > kMaxStateElements)
            return false;
    }
    return true;
}

// A document cut short (a truncated settings file): the text up to its last whole tag (or, when the cut
// falls inside a start tag, up to that tag's last whole attribute), with the elements still open at that
// point closed in order. Empty when nothing before the cut can stand.
std::string closeAfterLastWholeTag(std::string_view text) {
    std::vector<std::string> open;
    std::size_t good = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t lt = text.find('<', i);
        if (lt == std::string_view::npos)
            break;
        if (text.compare(lt, 4, "<!--") == 0) {
            const std::size_t end = text.find("-->", lt + 4);
            if (end == std::string_view::npos)
                break;
            i = end + 3;
            good = i;
            continue;
        }
        if (lt + 1 < text.size() && (text[lt + 1] == '?' || text[lt + 1] == '!')) {
            const std::size_t end = text.find('>', lt + 1);
            if (end == std::string_view::npos)
                break;
            i = end + 1;
            good = i;
            continue;
        }
        if (lt + 1 < text.size() && text[lt + 1] == '/') {
            const std::size_t end = text.find('>', lt + 2);
            if (end == std::string_view::npos || open.empty())
                break;
            open.pop_back();
            i = end + 1;
            good = i;
            if (open.empty())
                break; // the root is closed: the document is whole
            continue;
        }
        // A start tag: its name, then attributes up to a '>' outside quotes.
        std::size_t j = lt + 1;
        while (j < text.size() && (nameStart(static_cast<unsigned char>(text[j])) ||
                                   std::isdigit(static_cast<unsigned char>(text[j])) != 0 || text[j] == '-' ||
                                   text[j] == '.'))
            ++j;
        if (j == lt + 1)
            break;
        const std::string name(text.substr(lt + 1, j - lt - 1));
        char quote = 0;
        bool closed = false;
        bool empty = false;
        std::size_t lastAttributeEnd = 0;
        for (; j < text.size(); ++j) {
            const char c = text[j];
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                    lastAttributeEnd = j + 1;
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                closed = true;
                empty = j > lt && text[j - 1] == '/';
                break;
            }
        }
        if (!closed) {
            // A start tag cut short keeps its whole attributes; the one that was cut is left out.
            if (lastAttributeEnd > 0) {
                std::string out(text.substr(0, lastAttributeEnd));
                out += "/>";
                for (auto it = open.rbegin(); it != open.rend(); ++it)
                    out += "</" + *it + ">";
                return out;
            }
            break;
        }
        if (!empty)
            open.push_back(name);
        i = j + 1;
        good = i;
        if (open.empty())
            break;
    }
    if (good == 0)
        return {};
    std::string out(text.substr(0, good));
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        out += "</" + *it + ">";
    return out;
}

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by '?', so that the
// framework's parser reads characters where the file has damage; a damaged file keeps the rest of its text.
std::string wellFormedUtf8(std::string_view text, bool& mended) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const auto continuation = [&text](std::size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        if (c < 0x80) {
            length = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = continuation(i + 1) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF) {
            const auto c1 = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
            const bool first = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)
                                                                                : continuation(i + 1);
            length = first && continuation(i + 2) ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            const auto c1 = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
            const bool first = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF) : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)
                                                                                : continuation(i + 1);
            length = first && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
        }
        if (length == 0) {
            out += '?';
            mended = true;
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// The text as the parser may see it: well-formed UTF-8, and no processing instruction but a leading
// declaration (ours hold only that one; the framework's parser loops for ever on one followed by text
// inside an element, so any later one is turned into text).
std::string mendedXmlText(std::string_view text, bool& mended) {
    std::string document = wellFormedUtf8(text, mended);
    std::size_t from = document.find_first_not_of(" \t\r\n");
    if (from != std::string::npos && document.compare(from, 2, "<?") == 0) {
        const std::size_t end = document.find("?>", from + 2);
        from = end == std::string::npos ? document.size() : end + 2;
    } else {
        from = 0;
    }
    for (std::size_t at = document.find("<?", from); at != std::string::npos;
         at = document.find("<?", at > from ? at - 1 : from)) {
        document[at] = '?'; // a '<' just before it now opens a new "<?", so the search steps back one
        mended = true;
    }
    return document;
}

std::unique_ptr<juce::XmlElement> parseSafely(const std::string& text) {
    if (!safeToParse(text))
        return nullptr;
    return juce::parseXML(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
}

} // namespace

StateXml readStateXml(const void* data, int size) {
    StateXml result;
    if (data == nullptr || size <= 8)
        return result;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto word = [bytes](int at) {
        return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    };
    if (word(0) != kStateMagic)
        return result;
    const auto declared = static_cast<std::int32_t>(word(4));
    if (declared <= 0)
        return result;
    result.stateBlock = true;

    std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(declared), static_cast<std::size_t>(size - 8));
    const char* text = reinterpret_cast<const char*>(bytes + 8);
    // The framework's reader stops at the first zero byte; so do we.
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] == '\0') {
            length = i;
            break;
        }
    std::string document = mendedXmlText(std::string_view(text, length), result.mendedText);
    if (!safeToParse(document))
        return result;
    result.root = parseSafely(document);
    const std::size_t lastChar = document.find_last_not_of(" \t\r\n");
    const bool cutShort = lastChar == std::string::npos || document[lastChar] != '>';
    if (result.root != nullptr && cutShort) {
        // The framework reads a root start tag cut short as an element holding the attributes read so far
        // (children would have failed the parse); the last of them may itself be cut.
        if (const int n = result.root->getNumAttributes(); n > 0)
            result.root->removeAttribute(result.root->getAttributeName(n - 1));
        result.repaired = true;
    }
    if (result.root == nullptr) {
        const std::string closed = closeAfterLastWholeTag(document);
        if (!closed.empty() && closed != document) {
            result.root = parseSafely(closed);
            result.repaired = result.root != nullptr;
        }
    }
    return result;
}

CheckedXml readCheckedXml(std::string_view text, bool mend) {
    CheckedXml result;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3); // a byte-order mark, as the framework's file reader drops it
    // The framework's reader stops at the first zero byte; here it is damage like any other byte.
    std::string document = mendedXmlText(text, result.mendedText);
    if (text.find('\0') != std::string_view::npos) {
        std::replace(document.begin(), document.end(), '\0', '?');
        result.mendedText = true;
    }
    if (result.mendedText && !mend) {
        result.error = "it holds bytes that are not UTF-8 text, or a stray \"<?\"";
        return result;
    }
    if (!safeToParse(document)) {
        result.error = "it holds a document type, more than " + juce::String(kMaxStateElements) +
                       " elements or an unfinished character reference";
        return result;
    }
    juce::XmlDocument parser(juce::String::fromUTF8(document.data(), static_cast<int>(document.size())));
    result.root = parser.getDocumentElement();
    // The parser returns what it understood of a damaged text; only a text read without error counts.
    if (result.root == nullptr || parser.getLastParseError().isNotEmpty()) {
        result.root.reset();
        const juce::String why = parser.getLastParseError();
        result.error = "it is not XML (" + (why.isNotEmpty() ? why : juce::String("no element")) + ")";
    }
    return result;
}

juce::String encodeFrames(const std::vector<std::uint8_t>& image) {
    juce::MemoryBlock compressed;
    {
        juce::MemoryOutputStream out(compressed, false);
        juce::GZIPCompressorOutputStream zipper(out, 6);
        zipper.write(image.data(), image.size());
        zipper.flush();
    }
    return compressed.toBase64Encoding();
}

bool decodeFrames(const juce::String& text, std::size_t maxBytes, std::vector<std::uint8_t>& out) {
    // "<count>.<chars>": the count must be a plain decimal that the characters can actually carry, so the
    // framework's decoder never sizes its block from a hostile number.
    const int dot = text.indexOfChar('.');
    if (dot <= 0 || dot > 10)
        return false;
    std::size_t count = 0;
    for (int i = 0; i < dot; ++i) {
        const juce::juce_wchar c = text[i];
        if (c < '0' || c > '9')
            return false;
        count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    const auto chars = static_cast<std::size_t>(text.length() - dot - 1);
    if (count == 0 || count > (chars * 6 + 7) / 8)
        return false;
    juce::MemoryBlock compressed;
    if (!compressed.fromBase64Encoding(text) || compressed.getSize() != count)
        return false;

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_in = static_cast<Bytef*>(compressed.getData());
    stream.avail_in = static_cast<uInt>(compressed.getSize());
    std::vector<std::uint8_t> inflated;
    std::uint8_t chunk[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof chunk - stream.avail_out;
        if (inflated.size() + produced > maxBytes) {
            status = Z_MEM_ERROR;
            break;
        }
        inflated.insert(inflated.end(), chunk, chunk + produced);
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            break; // the stream stops before its end
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END)
        return false;
    out = std::move(inflated);
    return true;
}

juce::String singerOffsetsText(const std::array<std::pair<float, float>, 96>& offsets) {
    juce::String text;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const auto [x, y] = offsets[i];
        if (x == 0.0f && y == 0.0f)
            continue; // a NaN compares unequal, so it is written
        text << juce::String(static_cast<int>(i)) << ":" << juce::String(static_cast<double>(x)) << ":"
             << juce::String(static_cast<double>(y)) << ";";
    }
    return text;
}

std::vector<SingerOffset> parseSingerOffsets(const juce::String& text, int& damaged) {
    damaged = 0;
    std::vector<SingerOffset> out;
    const juce::StringArray pieces = juce::StringArray::fromTokens(text, ";", "");
    for (const juce::String& piece : pieces) {
        if (piece.isEmpty())
            continue;
        const juce::StringArray fields = juce::StringArray::fromTokens(piece, ":", "");
        std::int64_t singer = -1;
        bool ok = fields.size() == 3 && leadingInt64(fields[0], singer) && singer >= 0 && singer <= 95;
        double x = 0.0, y = 0.0;
        if (ok) {
            x = fields[1].getDoubleValue();
            y = fields[2].getDoubleValue();
            const double limit = std::numeric_limits<float>::max();
            ok = std::isfinite(x) && std::isfinite(y) && std::abs(x) <= limit && std::abs(y) <= limit;
        }
        if (!ok) {
            ++damaged;
            continue;
        }
        out.push_back({static_cast<int>(singer), static_cast<float>(x), static_cast<float>(y)});
    }
    return out;
}

bool leadingInt64(const juce::String& text, std::int64_t& value) {
    auto p = text.getCharPointer();
    while (p.isWhitespace())
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    std::uint64_t magnitude = 0;
    bool digits = false;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    while (*p >= '0' && *p <= '9') {
        const auto d = static_cast<std::uint64_t>(*p - '0');
        if (magnitude > (limit - d) / 10)
            return false;
        magnitude = magnitude * 10 + d;
        digits = true;
        ++p;
    }
    if (!digits)
        return false;
    value = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
    return true;
}

} // namespace quillmora
