// The settings object: reads and rewrites "config.ini" line by line, keeping what it does not own.
#include "Settings.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "AtomicFile.h"
#include "Error.h"
#include "FileHandle.h"
#include "Text.h"

namespace zz {

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Section names are device names, i.e. outside input: a line break in one must not start a new
// line of the file. Reads apply the same mapping so that the name finds its section again.
std::string WithoutLineBreaks(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    return result;
}

// The name as it is compared: line breaks made blanks, then blanks around it dropped.
std::string LookupName(std::string_view name) {
    return std::string(TrimBlanks(WithoutLineBreaks(name)));
}

// ---------------------------------------------------------------------------------------------
// The file as lines

enum class TLineKind { lkOther, lkSection, lkKey };

// What a line is, pointing into its text.
struct TLineView {
    TLineKind Kind = TLineKind::lkOther;
    std::string_view Name;  // section or key name, blanks around it dropped
    std::string_view Value; // key value, blanks around it dropped
};

struct TLine {
    std::string Text; // the line as in the file, without its line end
    TLineKind Kind = TLineKind::lkOther;
    std::string Name;
    std::string Value;
};

// Classifies one line. Blank lines, comments (';' or '#') and anything else that is neither a
// "[section]" nor a "key=value" line stay lkOther and are only carried along.
TLineView Classify(std::string_view line) {
    std::string_view text = TrimBlanks(line);
    TLineView view;
    if (text.empty() || text.front() == ';' || text.front() == '#')
        return view;
    if (text.front() == '[') {
        // Between the first '[' and the last ']', so that a device name holding ']' still
        // finds its own section; a missing ']' takes the rest of the line.
        std::string_view inner = text.substr(1);
        std::size_t close = inner.rfind(']');
        if (close != std::string_view::npos)
            inner = inner.substr(0, close);
        view.Kind = TLineKind::lkSection;
        view.Name = TrimBlanks(inner);
        return view;
    }
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return view;
    view.Kind = TLineKind::lkKey;
    view.Name = TrimBlanks(text.substr(0, equals));
    view.Value = TrimBlanks(text.substr(equals + 1));
    return view;
}

TLine MakeLine(std::string text) {
    TLine line;
    const TLineView view = Classify(text);
    line.Kind = view.Kind;
    line.Name = std::string(view.Name);
    line.Value = std::string(view.Value);
    line.Text = std::move(text);
    return line;
}

// Calls take(line) for every line of the content, split at LF; a CR before the LF (a file
// written on Windows) is dropped. take returns false to stop.
template <typename TTake> void ForEachLine(std::string_view content, TTake&& take) {
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        std::size_t next = end == std::string::npos ? content.size() : end + 1;
        if (end == std::string::npos)
            end = content.size();
        if (end > start && content[end - 1] == '\r')
            --end;
        if (!take(content.substr(start, end - start)))
            return;
        start = next;
    }
}

std::vector<TLine> SplitLines(const std::string& content) {
    std::vector<TLine> lines;
    ForEachLine(content, [&](std::string_view line) {
        lines.push_back(MakeLine(std::string(line)));
        return true;
    });
    return lines;
}

// The value of the key in the section, as FindSection and FindKey below find it, without
// copying the file's lines: every read of a setting parses the file again.
bool LookUp(std::string_view content, std::string_view section, std::string_view key,
            std::string_view& value) {
    bool inSection = false;
    bool found = false;
    ForEachLine(content, [&](std::string_view line) {
        const TLineView view = Classify(line);
        if (view.Kind == TLineKind::lkSection) {
            if (inSection)
                return false; // the first section of that name ends here
            inSection = EqualsNoCase(view.Name, section);
        } else if (inSection && view.Kind == TLineKind::lkKey && EqualsNoCase(view.Name, key)) {
            value = view.Value;
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

// Where a section's lines lie: its header and the end of its body (the next header or the end).
struct TSectionRange {
    std::size_t Header = 0;
    std::size_t End = 0;
    bool Found = false;
};

TSectionRange FindSection(const std::vector<TLine>& lines, std::string_view section) {
    TSectionRange range;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].Kind != TLineKind::lkSection)
            continue;
        if (range.Found) {
            range.End = i;
            return range;
        }
        if (EqualsNoCase(lines[i].Name, section)) {
            range.Header = i;
            range.Found = true;
        }
    }
    range.End = lines.size();
    return range;
}

// The first line of the section that holds the key, or npos.
std::size_t FindKey(const std::vector<TLine>& lines, const TSectionRange& range,
                    std::string_view key) {
    for (std::size_t i = range.Header + 1; i < range.End; ++i) {
        if (lines[i].Kind == TLineKind::lkKey && EqualsNoCase(lines[i].Name, key))
            return i;
    }
    return std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// File access

[[noreturn]] void RaiseWriteError(const std::string& fileName, int error) {
    throw TException("Cannot write settings file " + fileName + ": " + std::strerror(-error));
}

} // namespace

// ---------------------------------------------------------------------------------------------

bool ParseIntegerSetting(std::string_view text, int32_t& value) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }

    bool hex = false;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        i += 1;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i == text.size())
        return false; // no digits

    if (hex) {
        // Up to 32 bits, taken as the bit pattern of a signed number ($FFFFFFFF is -1); the
        // sign then applies to that number.
        uint32_t bits = 0;
        for (; i < text.size(); ++i) {
            char c = text[i];
            uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
            if (bits > 0x0FFFFFFFu)
                return false; // a fifth nibble would not fit
            bits = bits << 4 | digit;
        }
        if (negative)
            bits = 0u - bits;
        value = static_cast<int32_t>(bits);
        return true;
    }

    // Decimal: the magnitude may reach 2^31 only when the sign is minus.
    const uint64_t limit = negative ? uint64_t{1} << 31 : uint64_t{INT32_MAX};
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        if (magnitude > limit)
            return false;
    }
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                     : static_cast<int32_t>(magnitude);
    return true;
}

TSettings::TSettings(std::string fileName) : FFileName(std::move(fileName)) {}

std::string TSettings::ReadString(std::string_view section, std::string_view key,
                                  std::string_view defaultValue) const {
    std::string result(defaultValue);
    std::string content;
    // An absent or unreadable file reads as an empty one: every key gives its default.
    std::string_view value;
    if (ReadWholeFile(FFileName, content) == 0 &&
        LookUp(content, LookupName(section), LookupName(key), value))
        result = std::string(value);
    if (result.size() > KMaxValueLength)
        result.resize(KMaxValueLength);
    return result;
}

void TSettings::WriteString(std::string_view section, std::string_view key,
                            std::string_view value) {
    const std::string sectionName = LookupName(section);
    const std::string keyName = LookupName(key);
    const std::string newValue = WithoutLineBreaks(value);

    std::string content;
    if (int error = ReadWholeFile(FFileName, content); error != 0 && error != -ENOENT)
        RaiseWriteError(FFileName, error); // never rewrite a file whose content is unknown

    std::vector<TLine> lines = SplitLines(content);
    TSectionRange range = FindSection(lines, sectionName);
    if (!range.Found) {
        lines.push_back(MakeLine("[" + sectionName + "]"));
        lines.push_back(MakeLine(keyName + "=" + newValue));
    } else if (std::size_t at = FindKey(lines, range, keyName); at != std::string::npos) {
        // Keep the key as the file spells it.
        lines[at].Text = lines[at].Name + "=" + newValue;
    } else {
        std::size_t after = range.Header;
        for (std::size_t i = range.Header + 1; i < range.End; ++i) {
            if (lines[i].Kind == TLineKind::lkKey)
                after = i;
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after + 1),
                     MakeLine(keyName + "=" + newValue));
    }

    std::string output;
    output.reserve(content.size() + keyName.size() + newValue.size() + sectionName.size() + 8);
    for (const TLine& line : lines) {
        output += line.Text;
        output += '\n';
    }
    if (int error = ReplaceFile(FFileName, output); error != 0)
        RaiseWriteError(FFileName, error);
}

int32_t TSettings::ReadInteger(std::string_view section, std::string_view key,
                               int32_t defaultValue) const {
    int32_t value = 0;
    if (ParseIntegerSetting(ReadString(section, key, ""), value))
        return value;
    return defaultValue;
}

void TSettings::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

bool TSettings::ReadBool(std::string_view section, std::string_view key, bool defaultValue) const {
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TSettings::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

} // namespace zz
