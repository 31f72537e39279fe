// The settings object over "config.ini": case-blind INI access with write-through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zz {

// Reads and writes one INI file by section and key, with the conventions every part of the
// recorder relies on:
//  - section and key names match without regard to ASCII letter case;
//  - every read asks the file and every write reaches it at once (no copy is kept);
//  - a read string is cut to its first 2047 characters;
//  - integers: optional leading blanks and sign, then decimal in the signed 32-bit range, or
//    hexadecimal after '$', 'x' or '0x'; anything else gives the default;
//  - booleans are integers, "1"/"0" on write, any non-zero value reads as true;
//  - a write replaces the file atomically and raises zz::TException naming the file on failure,
//    also when the file is read-only (no write permission in its mode), whoever runs it.
// Not thread-safe: the service writes settings from one thread while it starts.
class TSettings {
  public:
    static constexpr std::size_t KMaxValueLength = 2047;

    explicit TSettings(std::string fileName);

    const std::string& FileName() const { return FFileName; }

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue) const;
    void WriteString(std::string_view section, std::string_view key, std::string_view value);

    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;
    void WriteInteger(std::string_view section, std::string_view key, int32_t value);

    bool ReadBool(std::string_view section, std::string_view key, bool defaultValue) const;
    void WriteBool(std::string_view section, std::string_view key, bool value);

  private:
    std::string FFileName;
};

// Parses an integer setting text; false when it is not a number by the rules above.
bool ParseIntegerSetting(std::string_view text, int32_t& value);

} // namespace zz
