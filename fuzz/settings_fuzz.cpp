// Fuzz target for the settings file reader and writer: any bytes as "config.ini".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "base/Error.h"
#include "base/Settings.h"

namespace {

// One directory for the whole run: the file in it is rewritten for every input. In memory
// where the system has it: every write syncs the file and its directory, which on a disk costs
// milliseconds an input and would bound the run to a few hundred inputs a second.
const std::string& ConfigPath() {
    static const std::string path = [] {
        char memory[] = "/dev/shm/zz-settings-fuzz-XXXXXX";
        char disk[] = "/tmp/zz-settings-fuzz-XXXXXX";
        char* pattern = ::mkdtemp(memory) != nullptr ? memory : disk;
        if (pattern == disk && ::mkdtemp(disk) == nullptr)
            std::abort();
        static const std::string dir = pattern;
        std::atexit([] {
            ::unlink((dir + "/config.ini").c_str());
            ::rmdir(dir.c_str());
        });
        return dir + "/config.ini";
    }();
    return path;
}

void PutFile(const std::string& path, const uint8_t* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        std::abort();
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            std::abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string FileText(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

size_t CountLines(std::string_view text) {
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    if (!text.empty() && text.back() != '\n')
        ++lines;
    return lines;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// What a written value reads back as: line breaks become blanks, blanks around it go, and the
// read is cut to KMaxValueLength.
std::string ExpectedReadBack(std::string_view value) {
    std::string text(value);
    for (char& c : text) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first]))
        ++first;
    size_t last = text.size();
    while (last > first && IsBlank(text[last - 1]))
        --last;
    text = text.substr(first, last - first);
    if (text.size() > zz::TSettings::KMaxValueLength)
        text.resize(zz::TSettings::KMaxValueLength);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = ConfigPath();
    PutFile(path, data, size);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    zz::TSettings ini(path);

    // Names from the input itself (its first bytes, as a device name would be) and the global
    // sections of the recorder.
    const std::string deviceName(input.substr(0, 24));
    // Every read parses the file anew (five system calls and a parse each, and a system call
    // costs microseconds here), so the input's last byte chooses what is read: the key of each
    // section, the letter case of "GPS" and "Port" (matched without regard to it), and the
    // setting also read as a number (the string's parse, which integer_setting_fuzz covers on
    // its own).
    const uint8_t choice = size == 0 ? 0 : data[size - 1];
    const std::string_view sections[] = {"WEBAccess", choice & 1 ? "gps" : "GPS", "", deviceName};
    const std::string_view keys[] = {"Active", choice & 2 ? "PORT" : "Port", "Type"};
    for (std::size_t i = 0; i < std::size(sections); ++i) {
        const std::string_view section = sections[i];
        const std::string_view key = keys[(choice / 4 + i) % 3];
        const std::string text = ini.ReadString(section, key, "");
        if (text.size() > zz::TSettings::KMaxValueLength)
            std::abort();
        if (i != (choice / 16) % 4)
            continue;
        int32_t parsed = 0;
        const bool number = zz::ParseIntegerSetting(text, parsed);
        if (ini.ReadInteger(section, key, 1979) != (number ? parsed : 1979) ||
            ini.ReadBool(section, key, true) != (number ? parsed != 0 : true))
            std::abort();
    }

    // One write and its read-back, with the second half of the input as the value.
    const std::string value(input.substr(size / 2));
    const std::string before(input); // the file as written above
    try {
        ini.WriteString(deviceName, "Fuzz", value);
    } catch (const zz::TException&) {
        std::abort(); // the directory is writable: a write must succeed
    }
    const std::string readBack = ini.ReadString(deviceName, "Fuzz", "<absent>");
    if (readBack != ExpectedReadBack(value))
        std::abort();
    const bool plain = value.find_first_of("\r\n") == std::string::npos &&
                       (value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back()))) &&
                       value.size() <= zz::TSettings::KMaxValueLength;
    if (plain && readBack != value)
        std::abort();

    // Every other line stays: the write replaces one line or adds a key, or a section and a key.
    const size_t linesBefore = CountLines(before);
    const size_t linesAfter = CountLines(FileText(path));
    if (linesAfter < linesBefore || linesAfter > linesBefore + 2)
        std::abort();
    return 0;
}
