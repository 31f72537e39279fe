// Tests of the settings object: value forms, name matching, write-through and file safety.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Error.h"
#include "base/Settings.h"

namespace zz {
namespace {

// Names each parameterised case after its legend.
template <class TCase> std::string LegendOf(const testing::TestParamInfo<TCase>& item) {
    // The legend becomes the last part of the test's name, as in
    // Forms/IntegerSettingTest.Parses/decimal. GoogleTest takes only letters, digits and
    // underscores there and refuses duplicates within a suite, so a new row needs a legend of its
    // own in that form.
    return item.param.Legend;
}

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TTempDir {
  public:
    // mkdtemp overwrites the X's in place, so it needs a writable buffer that outlives the call.
    // FPath is set after success; if the constructor throws, the destructor does not run and there
    // is nothing to remove.
    TTempDir() {
        std::string pattern = (fs::temp_directory_path() / "zz-settings-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        FPath = pattern;
    }
    // The error_code overload reports a failed removal through its argument, because an exception
    // leaving a destructor would end the whole test run.
    ~TTempDir() {
        std::error_code ignored;
        fs::remove_all(FPath, ignored);
    }
    // Two copies would share one path, and the first to die would remove the directory under the
    // other.
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const fs::path& Path() const { return FPath; }

  private:
    fs::path FPath;
};

// Replaces the whole file. Binary mode keeps "\r\n" and high bytes as given. ASSERT_TRUE needs a
// function returning void and leaves just this helper, so after a failure here the calling test
// still runs on.
void PutFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened gives an empty string, so comparing the result with non-empty text
// also proves that the file exists.
std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The iterator's order is unspecified, hence the sort before callers compare whole lists. Dot
// files are listed too, so a leftover temporary file shows up whatever its name.
std::vector<std::string> DirectoryEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The members depend on their order: FDir makes the directory, FFile is built from it, and FIni
// gets that path. The file itself does not exist until a test puts or writes it. Destruction runs
// backwards, so FIni is gone before the directory is removed.
class SettingsFileTest : public testing::Test {
  protected:
    TTempDir FDir;
    fs::path FFile = FDir.Path() / "config.ini";
    TSettings FIni{FFile.string()};
};

// ---------------------------------------------------------------------------------------------
// Integer forms

struct TIntegerCase {
    const char* Legend;
    std::string Text;
    std::optional<int32_t> Expected; // nullopt: not a number
};

// Decimal text must fit the signed range, while hex digits are taken as a 32-bit pattern:
// 2147483648 is refused but $80000000 gives INT32_MIN. A minus applies after that, so -$FFFFFFFF
// is -(-1) = 1. The value counts and not the number of digits: $000000001 fits, $100000000 does
// not. The sign comes before the prefix, and nothing may follow the last digit. Two tests use this
// table, one on the parser alone and one through a file.
const TIntegerCase IntegerCases[] = {
    {"decimal", "1979", 1979},
    {"zero", "0", 0},
    {"leading_zeros", "007", 7},
    {"plus_sign", "+42", 42},
    {"minus_sign", "-42", -42},
    {"minus_zero", "-0", 0},
    {"leading_spaces", "   12", 12},
    {"leading_tab", "\t12", 12},
    {"blanks_then_sign", " \t-12", -12},
    {"int_max", "2147483647", INT32_MAX},
    {"int_min", "-2147483648", INT32_MIN},
    {"overflow_above_int_max", "2147483648", std::nullopt},
    {"overflow_below_int_min", "-2147483649", std::nullopt},
    {"overflow_far", "99999999999999999999999", std::nullopt},
    {"dollar_hex", "$7BB", 1979},
    {"x_hex", "x7BB", 1979},
    {"X_hex", "X7bb", 1979},
    {"0x_hex", "0x7BB", 1979},
    {"0X_hex", "0X7bB", 1979},
    {"hex_lower_digits", "$abcdef", 0xABCDEF},
    {"hex_minus", "-$10", -16},
    {"hex_plus", "+0x10", 16},
    {"hex_blanks_then_sign", "  -x1", -1},
    {"hex_int_max", "$7FFFFFFF", INT32_MAX},
    {"hex_high_bit_is_negative", "$80000000", INT32_MIN},
    {"hex_all_ones_is_minus_one", "0xFFFFFFFF", -1},
    {"hex_minus_all_ones_is_one", "-$FFFFFFFF", 1},
    {"hex_leading_zeros_fit", "$000000001", 1},
    {"hex_nine_digits", "$100000000", std::nullopt},
    {"hex_many_digits", "0x123456789ABCDEF", std::nullopt},
    {"trailing_letters", "4000abc", std::nullopt},
    {"trailing_blank", "12 ", std::nullopt},
    {"trailing_hex_garbage", "$7BG", std::nullopt},
    {"inner_blank", "1 2", std::nullopt},
    {"empty", "", std::nullopt},
    {"only_blanks", "   ", std::nullopt},
    {"only_minus", "-", std::nullopt},
    {"only_plus", "+", std::nullopt},
    {"only_dollar", "$", std::nullopt},
    {"only_x", "x", std::nullopt},
    {"only_0x", "0x", std::nullopt},
    {"sign_only_prefix", "-0x", std::nullopt},
    {"blank_after_sign", "- 5", std::nullopt},
    {"double_sign", "--5", std::nullopt},
    {"double_prefix", "$0x5", std::nullopt},
    {"sign_after_prefix", "$-5", std::nullopt},
    {"prefix_after_zeros", "00x5", std::nullopt},
    {"h_suffix", "7BBh", std::nullopt},
    {"decimal_point", "1.5", std::nullopt},
    {"word_yes", "yes", std::nullopt},
    {"word_true", "true", std::nullopt},
};

class IntegerSettingTest : public testing::TestWithParam<TIntegerCase> {};

TEST_P(IntegerSettingTest, Parses) {
    const TIntegerCase& c = GetParam();
    // 12345 is no row's expected result, so a parser that reports success without storing a number
    // is caught.
    int32_t value = 12345;
    const bool ok = ParseIntegerSetting(c.Text, value);
    // Stopping here on a mismatch makes the dereference below valid: past this line, ok means that
    // Expected holds a number. For refused text the content of value is left unchecked.
    ASSERT_EQ(ok, c.Expected.has_value()) << '"' << c.Text << '"';
    if (ok) {
        EXPECT_EQ(value, *c.Expected);
    }
}

// Each row runs as its own test, so one bad form does not hide the others.
INSTANTIATE_TEST_SUITE_P(Forms, IntegerSettingTest, testing::ValuesIn(IntegerCases),
                         LegendOf<TIntegerCase>);

// The same forms through the file: the number, or the default when the text is no number.
TEST_F(SettingsFileTest, ReadIntegerGivesTheNumberOrTheDefault) {
    for (const TIntegerCase& c : IntegerCases) {
        // The parser alone refuses "12 ", but reading a file strips blanks around the value, so
        // the same text would come back as 12 and not as the default the table implies.
        if (!c.Text.empty() && (c.Text.back() == ' ' || c.Text.back() == '\t'))
            continue; // blanks after a value are the file's own, not the number's
        // The file is replaced on each turn while FIni stays the same object; this works because
        // reads go to the file each time.
        PutFile(FFile, "[WEBAccess]\nPort=" + c.Text + "\n");
        // Refused text such as "4000abc" must give the default passed in, 1979, and not the 4000
        // it begins with.
        EXPECT_EQ(FIni.ReadInteger("WEBAccess", "Port", 1979), c.Expected.value_or(1979))
            << c.Legend;
    }
}

// ---------------------------------------------------------------------------------------------
// Booleans

struct TBoolCase {
    const char* Legend;
    std::optional<std::string> Stored; // nullopt: the key is absent
    // Where a stored number decides, the default is the opposite of the expected result, so
    // falling back to it would fail the row. Where the text is unreadable or absent, the two are
    // equal.
    bool Default;
    bool Expected;
};

// A boolean is an integer compared with zero: 2 and -1 are true and $0 is false. Words are not
// numbers, so "no" with a default of true stays true.
const TBoolCase BoolCases[] = {
    {"one", "1", false, true},
    {"zero", "0", true, false},
    {"two_is_true", "2", false, true},
    {"minus_one_is_true", "-1", false, true},
    {"hex_zero_is_false", "$0", true, false},
    {"yes_gives_default_false", "yes", false, false},
    {"yes_gives_default_true", "yes", true, true},
    {"true_gives_default_false", "true", false, false},
    {"no_gives_default_true", "no", true, true},
    {"empty_gives_default_true", "", true, true},
    {"absent_gives_default_true", std::nullopt, true, true},
    {"absent_gives_default_false", std::nullopt, false, false},
};

// The file fixture already derives from testing::Test. WithParamInterface adds the parameter
// without a second Test base, which TestWithParam would bring in.
class BoolSettingTest : public SettingsFileTest, public testing::WithParamInterface<TBoolCase> {};

TEST_P(BoolSettingTest, Reads) {
    const TBoolCase& c = GetParam();
    // For an absent key the section is still there with another key in it, so the lookup fails at
    // the key and not at the section.
    PutFile(FFile, c.Stored ? "[GPS]\nActive=" + *c.Stored + "\n" : "[GPS]\nOther=1\n");
    EXPECT_EQ(FIni.ReadBool("GPS", "Active", c.Default), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, BoolSettingTest, testing::ValuesIn(BoolCases), LegendOf<TBoolCase>);

// ---------------------------------------------------------------------------------------------
// Reading: how lines and names are matched

struct TReadCase {
    const char* Legend;
    std::string Content;
    std::string Section;
    std::string Key;
    std::string Expected; // "<default>" when the default must come back
};

// Names match without regard to case or outer blanks. A header ends at its last bracket, so
// "[a]b]" names "a]b". The first section that matches is the one searched: with
// "[A]\nk=1\n[a]\nj=3\n", asking A for j gives the default although j stands further down. Within
// a section the first of two equal keys wins, and the value starts after the first equals sign, so
// "k=a=b" gives "a=b".
const TReadCase ReadCases[] = {
    {"plain", "[GPS]\nPORT=/dev/ttyUSB0\n", "GPS", "PORT", "/dev/ttyUSB0"},
    {"section_case_blind", "[gps]\nPORT=a\n", "GPS", "PORT", "a"},
    {"key_case_blind", "[GPS]\nport=a\n", "GPS", "PORT", "a"},
    {"query_case_blind", "[WEBAccess]\nActive=1\n", "webaccess", "ACTIVE", "1"},
    {"blanks_around_key_and_value", "[GPS]\n  PORT \t=\t /dev/ttyS0  \n", "GPS", "PORT",
     "/dev/ttyS0"},
    {"blanks_inside_section_brackets", "[ GPS ]\nPORT=a\n", "GPS", "PORT", "a"},
    {"indented_section", "  [GPS]\nPORT=a\n", "GPS", "PORT", "a"},
    {"blanks_inside_value_kept", "[A]\nk=a  b\n", "A", "k", "a  b"},
    {"equals_in_value", "[A]\nk=a=b\n", "A", "k", "a=b"},
    {"empty_value_is_not_the_default", "[A]\nk=\n", "A", "k", ""},
    {"crlf_file", "[A]\r\nk=v\r\n", "A", "k", "v"},
    {"no_final_line_end", "[A]\nk=v", "A", "k", "v"},
    {"absent_key", "[A]\nk=v\n", "A", "other", "<default>"},
    {"absent_section", "[A]\nk=v\n", "B", "k", "<default>"},
    {"key_of_another_section", "[A]\nk=a\n[B]\nj=b\n", "A", "j", "<default>"},
    {"key_before_any_section", "k=v\n[A]\n", "A", "k", "<default>"},
    {"semicolon_comment", "[A]\n;k=v\n", "A", "k", "<default>"},
    {"hash_comment", "[A]\n#k=v\n", "A", "k", "<default>"},
    {"indented_comment", "[A]\n  ;k=v\n", "A", "k", "<default>"},
    {"comment_does_not_end_section", "[A]\n; note\nk=v\n", "A", "k", "v"},
    {"line_without_equals_ignored", "[A]\njunk\nk=v\n", "A", "k", "v"},
    {"first_key_wins", "[A]\nk=1\nk=2\n", "A", "k", "1"},
    {"first_section_wins", "[A]\nk=1\n[a]\nk=2\nj=3\n", "A", "k", "1"},
    {"duplicate_section_not_searched", "[A]\nk=1\n[a]\nj=3\n", "A", "j", "<default>"},
    {"bracket_in_section_name", "[Cam [2]]\nk=v\n", "Cam [2]", "k", "v"},
    {"closing_bracket_in_section_name", "[a]b]\nk=v\n", "a]b", "k", "v"},
    {"cyrillic_section", "[\xD0\x9A\xD0\xB0\xD0\xBC]\nk=v\n", "\xD0\x9A\xD0\xB0\xD0\xBC", "k", "v"},
    {"empty_file", "", "A", "k", "<default>"},
};

class SettingsReadTest : public SettingsFileTest, public testing::WithParamInterface<TReadCase> {};

TEST_P(SettingsReadTest, FindsTheValue) {
    const TReadCase& c = GetParam();
    PutFile(FFile, c.Content);
    // The marker appears in no row's content, which keeps a missing key apart from a key stored
    // with an empty value: "k=" must give "".
    EXPECT_EQ(FIni.ReadString(c.Section, c.Key, "<default>"), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Lines, SettingsReadTest, testing::ValuesIn(ReadCases),
                         LegendOf<TReadCase>);

TEST_F(SettingsFileTest, AbsentFileGivesDefaultsAndIsNotCreated) {
    EXPECT_EQ(FIni.ReadString("GPS", "PORT", "none"), "none");
    EXPECT_EQ(FIni.ReadInteger("GPS", "BitRate", 4200), 4200);
    EXPECT_TRUE(FIni.ReadBool("WEBAccess", "Active", true));
    // Falling back to defaults must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(FFile));
}

// The same object must see a change made by someone else between two calls. A copy kept in memory
// would still answer 1 after the second PutFile.
TEST_F(SettingsFileTest, EveryReadAsksTheFile) {
    PutFile(FFile, "[A]\nk=1\n");
    EXPECT_EQ(FIni.ReadInteger("A", "k", 0), 1);
    PutFile(FFile, "[A]\nk=2\n");
    EXPECT_EQ(FIni.ReadInteger("A", "k", 0), 2);
}

// ---------------------------------------------------------------------------------------------
// The 2047-character cut

struct TLengthCase {
    const char* Legend;
    std::size_t Length;
    std::size_t Expected;
};

// The rows sit on both sides of the limit: 2047 characters come back whole, and 2048 lose exactly
// the last one.
const TLengthCase LengthCases[] = {
    {"shorter", 2046, 2046},
    {"exactly_2047", 2047, 2047},
    {"one_more", 2048, 2047},
    {"much_longer", 10000, 2047},
};

class SettingsLengthTest : public SettingsFileTest,
                           public testing::WithParamInterface<TLengthCase> {};

TEST_P(SettingsLengthTest, ReadIsCutTo2047) {
    std::string value;
    // Cycling through the alphabet gives a value without blanks, so trimming cannot alter its
    // length, and text taken from a slightly wrong position would not compare equal.
    for (std::size_t i = 0; i < GetParam().Length; ++i)
        value += static_cast<char>('a' + i % 26);
    FIni.WriteString("A", "k", value);
    // The file holds the whole value; only the read is cut.
    EXPECT_NE(FileText(FFile).find(value), std::string::npos);
    EXPECT_EQ(FIni.ReadString("A", "k", ""), value.substr(0, GetParam().Expected));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SettingsLengthTest, testing::ValuesIn(LengthCases),
                         LegendOf<TLengthCase>);

// ---------------------------------------------------------------------------------------------
// Writing: what the file holds afterwards

struct TWrite {
    std::string Section, Key, Value;
};

struct TWriteCase {
    const char* Legend;
    std::optional<std::string> Before; // nullopt: no file
    // Applied in order through one object, so a later write must find what an earlier one left in
    // the file.
    std::vector<TWrite> Writes;
    std::string After;
};

// A replaced line keeps the file's own spelling of the key but loses the blanks around the equals
// sign: "port = /dev/ttyS0" becomes "port=/dev/ttyUSB0". A new key goes right after the last key
// of its section, or after the header if there is none, so blank lines and comments that lead into
// the next section stay with it. A missing section goes at the end. Other lines keep their text,
// though line ends become LF. CR and LF each turn into one space, so "Cam\r\n[GPS]" gets two.
const TWriteCase WriteCases[] = {
    {"creates_file_section_and_key",
     std::nullopt,
     {{"WEBAccess", "Active", "1"}},
     "[WEBAccess]\nActive=1\n"},
    {"second_key_joins_new_section",
     std::nullopt,
     {{"WEBAccess", "Active", "1"}, {"WEBAccess", "Port", "1979"}, {"GPS", "Active", "0"}},
     "[WEBAccess]\nActive=1\nPort=1979\n[GPS]\nActive=0\n"},
    {"replaces_value_keeps_spelling_and_comments",
     "; recorder settings\n[gps]\n# serial port\nport = /dev/ttyS0\n\n[Cam]\nActive=1\n",
     {{"GPS", "PORT", "/dev/ttyUSB0"}},
     "; recorder settings\n[gps]\n# serial port\nport=/dev/ttyUSB0\n\n[Cam]\nActive=1\n"},
    {"inserts_after_last_key_before_blank_lines",
     "[A]\na=1\nb=2\n\n\n[B]\nc=3\n",
     {{"A", "z", "9"}},
     "[A]\na=1\nb=2\nz=9\n\n\n[B]\nc=3\n"},
    {"inserts_after_last_key_before_comment_of_next_section",
     "[A]\na=1\n\n; the GPS\n[GPS]\n",
     {{"a", "New", "x"}},
     "[A]\na=1\nNew=x\n\n; the GPS\n[GPS]\n"},
    {"inserts_after_header_of_section_without_keys",
     "[A]\n\n[B]\nc=3\n",
     {{"A", "k", "v"}},
     "[A]\nk=v\n\n[B]\nc=3\n"},
    {"inserts_into_last_section", "[A]\na=1", {{"A", "b", "2"}}, "[A]\na=1\nb=2\n"},
    {"appends_missing_section_at_end",
     "[A]\na=1\n; trailing comment\n",
     {{"B", "k", "v"}},
     "[A]\na=1\n; trailing comment\n[B]\nk=v\n"},
    {"writes_into_first_of_duplicate_sections",
     "[A]\nk=1\n[a]\nk=2\n",
     {{"A", "k", "3"}, {"A", "j", "4"}},
     "[A]\nk=3\nj=4\n[a]\nk=2\n"},
    {"keeps_unknown_lines_and_keys_before_sections",
     "orphan=1\ngarbage line\n[A]\nk=1\n",
     {{"A", "k", "2"}},
     "orphan=1\ngarbage line\n[A]\nk=2\n"},
    {"crlf_file_is_written_with_lf", "[A]\r\nk=1\r\n; c\r\n", {{"A", "k", "2"}}, "[A]\nk=2\n; c\n"},
    {"empty_value", "[A]\nk=1\n", {{"A", "k", ""}}, "[A]\nk=\n"},
    {"bracket_in_section_name_round_trips",
     std::nullopt,
     {{"Cam ]x[", "Active", "0"}, {"Cam ]x[", "Active", "1"}},
     "[Cam ]x[]\nActive=1\n"},
    {"line_breaks_in_names_and_value_become_spaces",
     std::nullopt,
     {{"Cam\r\n[GPS]", "Active\n", "1\nPORT=/dev/evil"}},
     "[Cam  [GPS]]\nActive=1 PORT=/dev/evil\n"},
};

class SettingsWriteTest : public SettingsFileTest,
                          public testing::WithParamInterface<TWriteCase> {};

TEST_P(SettingsWriteTest, LeavesTheExpectedFile) {
    const TWriteCase& c = GetParam();
    if (c.Before)
        PutFile(FFile, *c.Before);
    for (const TWrite& w : c.Writes)
        FIni.WriteString(w.Section, w.Key, w.Value);
    // The whole text is compared, so a lost comment, a moved line or an extra blank fails the row
    // as well as a wrong value.
    EXPECT_EQ(FileText(FFile), c.After);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsWriteTest, testing::ValuesIn(WriteCases),
                         LegendOf<TWriteCase>);

// ---------------------------------------------------------------------------------------------
// Round trips through the file

struct TRoundTripCase {
    const char* Legend;
    std::string Section, Key, Value;
};

// These strings hold characters with a meaning in the file. ";Cam" works as a section because its
// line starts with a bracket, and ";not a comment" works as a value because it follows the equals
// sign. No value starts or ends with a blank, since reading would strip it.
const TRoundTripCase RoundTrips[] = {
    {"plain", "GPS", "PORT", "/dev/ttyUSB0"},
    {"path_with_blanks_inside", "Cam", "DirForRecords", "/mnt/my records/cam 1"},
    {"equals_and_semicolon_in_value", "Cam", "Note", "a=b;c#d"},
    {"value_starting_with_semicolon", "Cam", "Note", ";not a comment"},
    {"brackets_in_value", "Cam", "Note", "[GPS]"},
    {"device_name_with_brackets", "USB Camera [046d:0825]", "Active", "1"},
    {"device_name_with_unbalanced_bracket", "Cam]", "Active", "1"},
    {"device_name_starting_with_semicolon", ";Cam", "Active", "1"},
    {"cyrillic_device_name", "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0", "Type", "MJPG"},
    {"high_bytes_in_value", "A", "k", "\x80\xFF\xC0"},
};

class SettingsRoundTripTest : public SettingsFileTest,
                              public testing::WithParamInterface<TRoundTripCase> {};

TEST_P(SettingsRoundTripTest, ReadsBackWhatWasWritten) {
    const TRoundTripCase& c = GetParam();
    // A section that is already there lets the test see that both writes leave foreign keys alone.
    PutFile(FFile, "[Other]\nk=v\n");
    FIni.WriteString(c.Section, c.Key, c.Value);
    EXPECT_EQ(FIni.ReadString(c.Section, c.Key, "<default>"), c.Value);
    // A second write lands on the same key instead of adding another.
    FIni.WriteString(c.Section, c.Key, "second");
    EXPECT_EQ(FIni.ReadString(c.Section, c.Key, "<default>"), "second");
    EXPECT_EQ(FIni.ReadString("Other", "k", "<default>"), "v");
    const std::string text = FileText(FFile);
    // Two headers and two keys make four line ends. A second write that added a key instead of
    // replacing it would make five.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

INSTANTIATE_TEST_SUITE_P(Values, SettingsRoundTripTest, testing::ValuesIn(RoundTrips),
                         LegendOf<TRoundTripCase>);

struct TIntegerWriteCase {
    const char* Legend;
    int32_t Value;
    const char* Text;
};

// INT32_MIN is the risky row: its magnitude, 2147483648, does not fit in int32_t, so neither
// writing nor reading may pass through the positive number.
const TIntegerWriteCase IntegerWrites[] = {
    {"positive", 1979, "1979"},
    {"zero", 0, "0"},
    {"negative", -1, "-1"},
    {"int_max", INT32_MAX, "2147483647"},
    {"int_min", INT32_MIN, "-2147483648"},
};

class IntegerWriteTest : public SettingsFileTest,
                         public testing::WithParamInterface<TIntegerWriteCase> {};

TEST_P(IntegerWriteTest, WritesSignedDecimalThatReadsBack) {
    FIni.WriteInteger("A", "k", GetParam().Value);
    EXPECT_EQ(FileText(FFile), std::string("[A]\nk=") + GetParam().Text + "\n");
    // The default, 7, is none of the values in the table, so a failed read cannot pass for a good
    // one.
    EXPECT_EQ(FIni.ReadInteger("A", "k", 7), GetParam().Value);
}

INSTANTIATE_TEST_SUITE_P(Values, IntegerWriteTest, testing::ValuesIn(IntegerWrites),
                         LegendOf<TIntegerWriteCase>);

TEST_F(SettingsFileTest, BooleansAreWrittenAsOneAndZero) {
    FIni.WriteBool("A", "on", true);
    FIni.WriteBool("A", "off", false);
    EXPECT_EQ(FileText(FFile), "[A]\non=1\noff=0\n");
    // Each read passes the opposite of what was stored as its default, so the answer has to come
    // from the file.
    EXPECT_TRUE(FIni.ReadBool("A", "on", false));
    EXPECT_FALSE(FIni.ReadBool("A", "off", true));
}

// Read then write back, as the service does with every key it owns: other accepted forms come
// back in canonical form, and unreadable values are replaced by the default.
struct TWriteBackCase {
    const char* Legend;
    std::string Stored;
    // Selects the boolean pair of calls instead of the integer pair; Default then counts as true
    // when it is not 0.
    bool Boolean;
    int32_t Default;
    std::string Canonical;
};

// The last two rows follow from words not being numbers: "no" with default 1 reads as true and is
// stored as 1, while "yes" with default 0 is stored as 0. "4000abc" likewise becomes 1979, so the
// old text is lost after one pass.
const TWriteBackCase WriteBacks[] = {
    {"hex_port", "0x7BB", false, 1979, "1979"},
    {"dollar_port", "$7BB", false, 1979, "1979"},
    {"plus_sign", "+80", false, 1979, "80"},
    {"garbage_port", "4000abc", false, 1979, "1979"},
    {"boolean_two", "2", true, 0, "1"},
    {"boolean_no", "no", true, 1, "1"},
    {"boolean_yes_disabled", "yes", true, 0, "0"},
};

class WriteBackTest : public SettingsFileTest,
                      public testing::WithParamInterface<TWriteBackCase> {};

TEST_P(WriteBackTest, StoresTheCanonicalForm) {
    const TWriteBackCase& c = GetParam();
    PutFile(FFile, "[WEBAccess]\nPort=" + c.Stored + "\n");
    // The read finishes before the write starts, as it is the write's argument. The key is called
    // Port for the boolean rows too; the name plays no part in how the text is read.
    if (c.Boolean)
        FIni.WriteBool("WEBAccess", "Port", FIni.ReadBool("WEBAccess", "Port", c.Default != 0));
    else
        FIni.WriteInteger("WEBAccess", "Port", FIni.ReadInteger("WEBAccess", "Port", c.Default));
    EXPECT_EQ(FileText(FFile), "[WEBAccess]\nPort=" + c.Canonical + "\n");
}

INSTANTIATE_TEST_SUITE_P(Values, WriteBackTest, testing::ValuesIn(WriteBacks),
                         LegendOf<TWriteBackCase>);

// ---------------------------------------------------------------------------------------------
// Names that come from devices cannot add lines to the file.

TEST_F(SettingsFileTest, LineBreaksInADeviceNameInjectNothing) {
    PutFile(FFile, "[GPS]\nActive=0\n");
    // Written unchanged, this name would close its header early and open a second [GPS] section
    // with Active=1.
    const std::string device = "Cam\n[GPS]\nActive=1";
    FIni.WriteString(device, "Active", "1\r\n[WEBAccess]\r\nPort=1");
    EXPECT_FALSE(FIni.ReadBool("GPS", "Active", false));
    // Had the line breaks in the value survived, a [WEBAccess] section with Port=1 would now exist
    // and this read would find it.
    EXPECT_EQ(FIni.ReadString("WEBAccess", "Port", "<default>"), "<default>");
    // The same name still finds its own section, on read and on the next write.
    EXPECT_EQ(FIni.ReadString(device, "Active", ""), "1  [WEBAccess]  Port=1");
    FIni.WriteBool(device, "Active", false);
    EXPECT_FALSE(FIni.ReadBool(device, "Active", true));
    // One section for the device after two writes shows that the lookup changes line breaks in the
    // name the same way as the write does. The inner brackets stay, since a header ends at its
    // last one.
    EXPECT_EQ(FileText(FFile), "[GPS]\nActive=0\n[Cam [GPS] Active=1]\nActive=0\n");
}

// ---------------------------------------------------------------------------------------------
// The file itself: mode, links, failures

TEST_F(SettingsFileTest, NewFileIsReadableByAll) {
    FIni.WriteString("A", "k", "v");
    struct stat st {};
    ASSERT_EQ(::stat(FFile.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so the
    // comparison is exact.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SettingsFileTest, RewriteKeepsPermissionBits) {
    PutFile(FFile, "[A]\nk=1\n");
    // 0600 differs from the 0644 of a new file, so a rewrite that puts a fresh file in place
    // without carrying the mode over is caught.
    ASSERT_EQ(::chmod(FFile.c_str(), 0600), 0);
    FIni.WriteString("A", "k", "2");
    struct stat st {};
    ASSERT_EQ(::stat(FFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(FileText(FFile), "[A]\nk=2\n");
}

// Renaming a new file onto the link's own path would turn the link into a regular file and leave
// k=1 in the target. The two checks cover both halves of that.
TEST_F(SettingsFileTest, WriteThroughASymbolicLinkKeepsTheLink) {
    const fs::path real = FDir.Path() / "real.ini";
    PutFile(real, "[A]\nk=1\n");
    fs::create_symlink(real, FFile);
    FIni.WriteString("A", "k", "2");
    EXPECT_TRUE(fs::is_symlink(FFile));
    EXPECT_EQ(FileText(real), "[A]\nk=2\n");
}

// The two writes take different routes, one replacing a value and one appending a section, and
// neither may leave a second directory entry.
TEST_F(SettingsFileTest, WriteLeavesNoTemporaryFile) {
    PutFile(FFile, "[A]\nk=1\n");
    FIni.WriteString("A", "k", "2");
    FIni.WriteString("B", "k", "3");
    EXPECT_EQ(DirectoryEntries(FDir.Path()), std::vector<std::string>{"config.ini"});
}

// A file the operator made read-only stays as it is, whoever the recorder runs as (root too,
// whom the permission bits alone would not stop): the write is refused, naming the file. Also
// through a symbolic link to such a file.
struct TReadOnlyCase {
    const char* Legend;
    mode_t Mode;
    bool ThroughLink;
};

const TReadOnlyCase ReadOnlyCases[] = {
    {"readableByAll", 0444, false},       {"ownerOnly", 0400, false},
    {"executable", 0555, false},          {"noBitsAtAll", 0000, false},
    {"throughASymbolicLink", 0444, true},
};

// It has no settings object of its own, because the path to open depends on the row and the mode
// must be set first.
class SettingsReadOnlyTest : public testing::TestWithParam<TReadOnlyCase> {
  protected:
    TTempDir FDir;
};

TEST_P(SettingsReadOnlyTest, WriteIsRefusedNamingTheFile) {
    const TReadOnlyCase& c = GetParam();
    const fs::path real = FDir.Path() / "real.ini";
    const fs::path path = c.ThroughLink ? FDir.Path() / "config.ini" : real;
    PutFile(real, "[A]\nk=1\n");
    if (c.ThroughLink)
        fs::create_symlink(real, path);
    // The mode is set after the content is written, since PutFile could not open a read-only file
    // unless run as root.
    ASSERT_EQ(::chmod(real.c_str(), c.Mode), 0);
    TSettings ini(path.string());
    try {
        ini.WriteString("A", "k", "2");
        // FAIL records the failure and returns from the test at once; it throws nothing, so the
        // handler below does not see it. The fixture still removes the directory.
        FAIL() << "no error raised";
    } catch (const TException& e) {
        // With a link, the message must name the path the object was given, config.ini, and not
        // the real.ini it points to.
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write settings file " + path.string() + ": Permission denied");
    }
    ::chmod(real.c_str(), 0644);
    // The mode had to go back to 0644 first: without root rights a file of mode 0000 cannot be
    // opened, and FileText would give an empty string.
    EXPECT_EQ(FileText(real), "[A]\nk=1\n");
    // With a link the directory holds the link and its target, otherwise just the target; one more
    // entry would be a leftover.
    EXPECT_EQ(DirectoryEntries(FDir.Path()).size(), c.ThroughLink ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SettingsReadOnlyTest, testing::ValuesIn(ReadOnlyCases),
                         LegendOf<TReadOnlyCase>);

// Failures that are real for root too (permission bits are no obstacle to root).
struct TFailingPathCase {
    const char* Legend;
    std::string Relative; // under the test directory
    const char* Reason;   // the system's error text expected in the message
};

// The reasons are the system's texts for ENOENT, ENOTDIR and EISDIR. They are compared word for
// word, so the error code of the step that failed must reach the message unchanged.
const TFailingPathCase FailingPaths[] = {
    {"directory_does_not_exist", "missing/config.ini", "No such file or directory"},
    {"parent_is_a_regular_file", "plain/config.ini", "Not a directory"},
    {"file_is_a_directory", "dir", "Is a directory"},
};

class SettingsFailingPathTest : public testing::TestWithParam<TFailingPathCase> {
  protected:
    TTempDir FDir;
};

TEST_P(SettingsFailingPathTest, RaisesAnErrorNamingTheFile) {
    // Both entries are made for each row, whichever one it uses, so the listing at the end is the
    // same for all three.
    PutFile(FDir.Path() / "plain", "[A]\nk=1\n");
    fs::create_directory(FDir.Path() / "dir");
    const std::string path = (FDir.Path() / GetParam().Relative).string();
    TSettings ini(path);
    try {
        ini.WriteString("A", "k", "v");
        FAIL() << "no error raised";
    } catch (const TException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot write settings file " + path + ": " + GetParam().Reason);
    }
    // Reads still give defaults, and nothing was added to the directory.
    EXPECT_EQ(ini.ReadString("A", "k", "<default>"), "<default>");
    EXPECT_EQ(FileText(FDir.Path() / "plain"), "[A]\nk=1\n");
    // Also proves that the write did not create the absent directory "missing" to make room for
    // the file.
    EXPECT_EQ(DirectoryEntries(FDir.Path()), (std::vector<std::string>{"dir", "plain"}));
}

INSTANTIATE_TEST_SUITE_P(Paths, SettingsFailingPathTest, testing::ValuesIn(FailingPaths),
                         LegendOf<TFailingPathCase>);

// A write that fails half way (here: the file size limit, which binds root too) leaves the old
// file exactly as it was and no temporary file beside it.
TEST_F(SettingsFileTest, FailedWriteLeavesTheOldFileIntact) {
    // These 18 bytes lie below the limit set later, so the old file itself is not what breaks it.
    const std::string before = "; keep me\n[A]\nk=1\n";
    PutFile(FFile, before);

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ kills the process. When it is ignored, the write fails with EFBIG
    // instead, which is the error under test, so this has to come before the limit is lowered.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowering just the soft limit leaves the hard one in place, so a process without root rights
    // can raise it again afterwards.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    // The message is kept and checked later, because the limit binds the whole process, including
    // any report file the test run writes. If nothing is thrown it stays empty and the comparison
    // fails.
    std::string message;
    try {
        // The new text would be 14 bytes of comment and header plus 203 for the key line, 217 in
        // all, so it passes 64 bytes in the middle of the value.
        FIni.WriteString("A", "k", std::string(200, 'x'));
    } catch (const TException& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The handler goes back after the limit, so the deadly default action and the low limit are
    // never in force together.
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(message, "Cannot write settings file " + FFile.string() + ": File too large");
    EXPECT_EQ(FileText(FFile), before);
    EXPECT_EQ(DirectoryEntries(FDir.Path()), std::vector<std::string>{"config.ini"});
}

} // namespace
} // namespace zz
