// Reads the fix out of a recommended-minimum sentence, field by field, strictly:
//
//   $GPRMC,101520.000,A,5546.9411,N,03737.2502,E,23.40,271.35,160524,,,A*6B<CR><LF>
//          |          | |         | |          | |     |      |
//          time UTC   | latitude  N longitude  E knots course date ddmmyy
//                     status (A valid, V void)
//
// gives 2024-05-16T10:15:20.000Z at 55.7823517 N, 37.6208367 E. The checksum is the XOR of
// every byte between '$' and '*', as two hex digits; a sentence without one is taken as it is,
// since some receivers leave it off. Receivers without a fix send the sentence with status V
// and empty fields; such a sentence, and any field that is not exactly in the form above
// (minutes of 60, a 13th month, a 31st of April, a latitude past 90), gives no fix: a position
// stored beside a recording must be one the receiver stood behind. Speed, course and the
// fields after the date are not read.
//
// The text is only looked at through string_views, since this runs on the frame thread for
// each new sentence.
#include "Fix.h"

#include <array>

namespace zz {

namespace {

constexpr std::string_view KTag = "$GPRMC,";
// The fields read, in their order after the tag; the rest is not read.
enum TRMCField : std::size_t {
    rfTime,
    rfStatus,
    rfLatitude,
    rfNorthSouth,
    rfLongitude,
    rfEastWest,
    rfSpeed,
    rfCourse,
    rfDate,
    rfCount
};
constexpr int64_t KMicrosecondsPerSecond = 1'000'000;
constexpr int64_t KMicrosecondsPerDay = 86'400 * KMicrosecondsPerSecond;
// The coordinates' unit: 1e-7 degree (about 1 cm).
constexpr int64_t KUnitsPerDegree = 10'000'000;
// Fraction digits beyond these are checked but not used: a 1e-9 second or a 1e-8 minute is
// far below what a receiver measures.
constexpr std::size_t KMaxFractionDigits = 9;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool AllDigits(std::string_view text) {
    for (char c : text)
        if (!IsDigit(c))
            return false;
    return true;
}

// The value of a run of digits (checked by the caller, at most 18 of them).
int64_t Number(std::string_view digits) {
    int64_t value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

int HexValue(char c) {
    if (IsDigit(c))
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The fraction after a '.': 1 to KMaxFractionDigits digits, scaled to 10^-scale units
// (truncated). Nothing (no '.') is 0; a '.' without digits is not a fraction.
std::optional<int64_t> Fraction(std::string_view text, int scale) {
    if (text.empty())
        return 0;
    if (text[0] != '.' || text.size() < 2 || text.size() - 1 > KMaxFractionDigits ||
        !AllDigits(text.substr(1)))
        return std::nullopt;
    int64_t value = 0;
    for (int i = 0; i < scale; ++i)
        value =
            value * 10 + (static_cast<std::size_t>(i) + 1 < text.size() ? text[i + 1] - '0' : 0);
    return value;
}

// hhmmss[.sss] as microseconds since midnight. No leap second 60: the fix's time has no place
// for it.
std::optional<int64_t> ClockTime(std::string_view field) {
    if (field.size() < 6 || !AllDigits(field.substr(0, 6)))
        return std::nullopt;
    const int64_t hours = Number(field.substr(0, 2));
    const int64_t minutes = Number(field.substr(2, 2));
    const int64_t seconds = Number(field.substr(4, 2));
    const auto microseconds = Fraction(field.substr(6), 6);
    if (hours > 23 || minutes > 59 || seconds > 59 || !microseconds)
        return std::nullopt;
    return ((hours * 60 + minutes) * 60 + seconds) * KMicrosecondsPerSecond + *microseconds;
}

bool IsLeapYear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// ddmmyy as days since 1970-01-01. NMEA has two year digits: 80-99 are 1980-1999 (GPS time
// begins in 1980), the rest 2000-2079.
std::optional<int64_t> DateDays(std::string_view field) {
    if (field.size() != 6 || !AllDigits(field))
        return std::nullopt;
    const int64_t day = Number(field.substr(0, 2));
    const int64_t month = Number(field.substr(2, 2));
    const int64_t shortYear = Number(field.substr(4, 2));
    const int64_t year = shortYear >= 80 ? 1900 + shortYear : 2000 + shortYear;
    static constexpr std::array<int64_t, 12> KDaysInMonth = {31, 28, 31, 30, 31, 30,
                                                             31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1)
        return std::nullopt;
    const int64_t daysInMonth = KDaysInMonth[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    if (day > daysInMonth)
        return std::nullopt;
    return DaysFromCivil(year, month, day);
}

// (d)ddmm[.mmmm] and its hemisphere as 1e-7 degrees, positive toward positive.
std::optional<int32_t> Angle(std::string_view field, std::string_view hemisphere,
                             std::size_t degreeDigits, int64_t maxDegrees, char positive,
                             char negative) {
    const std::size_t wholeDigits = degreeDigits + 2;
    if (field.size() < wholeDigits || !AllDigits(field.substr(0, wholeDigits)))
        return std::nullopt;
    if (hemisphere.size() != 1 || (hemisphere[0] != positive && hemisphere[0] != negative))
        return std::nullopt;
    const int64_t degrees = Number(field.substr(0, degreeDigits));
    const int64_t wholeMinutes = Number(field.substr(degreeDigits, 2));
    const auto minuteFraction = Fraction(field.substr(wholeDigits), 8);
    if (wholeMinutes > 59 || !minuteFraction)
        return std::nullopt;
    // Minutes in 1e-8 units; a 1e-7 degree is 60e-7 minutes = 600 of them, rounded.
    const int64_t minutes = wholeMinutes * 100'000'000 + *minuteFraction;
    const int64_t units = degrees * KUnitsPerDegree + (minutes + 300) / 600;
    if (units > maxDegrees * KUnitsPerDegree)
        return std::nullopt;
    return static_cast<int32_t>(hemisphere[0] == positive ? units : -units);
}

// The sentence without its line end and, when it has one, its checksum; nullopt when the
// checksum does not match or a byte is not printable ASCII (NMEA 0183 sends no other).
std::optional<std::string_view> CheckedText(std::string_view sentence) {
    while (!sentence.empty() && (sentence.back() == '\n' || sentence.back() == '\r'))
        sentence.remove_suffix(1);
    const std::size_t star = sentence.find('*');
    const std::string_view text = sentence.substr(0, star);
    uint8_t sum = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<uint8_t>(text[i]);
        if (byte < 0x20 || byte > 0x7E)
            return std::nullopt;
        if (i > 0)
            sum ^= byte;
    }
    if (star != std::string_view::npos) {
        const std::string_view given = sentence.substr(star + 1);
        if (given.size() != 2)
            return std::nullopt;
        const int high = HexValue(given[0]);
        const int low = HexValue(given[1]);
        if (high < 0 || low < 0 || high * 16 + low != sum)
            return std::nullopt;
    }
    return text;
}

} // namespace

std::optional<TGPSFix> ParseRMC(std::string_view sentence) {
    const auto text = CheckedText(sentence);
    if (!text || !text->starts_with(KTag))
        return std::nullopt;

    std::array<std::string_view, rfCount> fields;
    std::string_view rest = text->substr(KTag.size());
    for (std::size_t i = 0; i < rfCount; ++i) {
        const std::size_t comma = rest.find(',');
        if (comma == std::string_view::npos && i + 1 < rfCount)
            return std::nullopt;
        fields[i] = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }

    if (fields[rfStatus] != "A")
        return std::nullopt;
    const auto clock = ClockTime(fields[rfTime]);
    const auto days = DateDays(fields[rfDate]);
    const auto latitude = Angle(fields[rfLatitude], fields[rfNorthSouth], 2, 90, 'N', 'S');
    const auto longitude = Angle(fields[rfLongitude], fields[rfEastWest], 3, 180, 'E', 'W');
    if (!clock || !days || !latitude || !longitude)
        return std::nullopt;
    return TGPSFix{*days * KMicrosecondsPerDay + *clock, *latitude, *longitude};
}

} // namespace zz
