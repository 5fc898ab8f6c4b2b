#include "platform/model/ModelParamMeta.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utilities/CSVParser.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace Model
{

namespace
{

constexpr size_t kMaxOptionBytes = 4094;
constexpr int kMaxNumbers = 7;
constexpr int kMaxFormatDigits = 3; // width and precision up to 999

bool isDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Reads a number the way the metadata writer prints it, accumulating in
// single precision; returns the bytes consumed, 0 when there is no digit.
int readNumber(const char* text, float& out) noexcept
{
    const char* p = text;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    float value = 0.0f;
    int digits = 0;
    long exponent = 0;
    constexpr long kExponentLimit = 100000; // far beyond float range; keeps the count bounded
    for (; isDigit(*p); ++p, ++digits)
        value = value * 10.0f + static_cast<float>(*p - '0');
    if (*p == '.')
    {
        for (++p; isDigit(*p); ++p, ++digits)
        {
            value = value * 10.0f + static_cast<float>(*p - '0');
            if (exponent > -kExponentLimit)
                --exponent;
        }
    }
    if (digits == 0)
        return 0;
    if (*p == 'e' || *p == 'E')
    {
        const char* e = p + 1;
        const bool negativeExponent = *e == '-';
        if (*e == '+' || *e == '-')
            ++e;
        if (isDigit(*e))
        {
            long written = 0;
            for (; isDigit(*e); ++e)
                if (written < kExponentLimit)
                    written = written * 10 + (*e - '0');
            exponent += negativeExponent ? -written : written;
            p = e;
        }
    }
    // One factor per step; once the value is 0 or infinite further steps change nothing.
    for (; exponent > 0 && value != 0.0f && std::isfinite(value); --exponent)
        value *= 10.0f;
    for (; exponent < 0 && value != 0.0f && std::isfinite(value); ++exponent)
        value *= 0.1f;
    out = negative ? -value : value;
    return static_cast<int>(p - text);
}

float clampTo(float x, float lo, float hi) noexcept
{
    return x < lo ? lo : (x > hi ? hi : x);
}

// Clamp to [0, 1] that maps NaN to 0, so the result can index a list.
float clampUnit(float x) noexcept
{
    return !(x > 0.0f) ? 0.0f : (x > 1.0f ? 1.0f : x);
}

float sign(float x) noexcept
{
    return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
}

size_t listIndex(float x, size_t count) noexcept
{
    return static_cast<size_t>(clampUnit(x) * static_cast<float>(count - 1) + 0.5f);
}

float identity(const cScaleTypeData&, float x) noexcept
{
    return x;
}

float linear(const cScaleTypeData& s, float x) noexcept
{
    return s.min + (s.max - s.min) * x;
}

float linearInverse(const cScaleTypeData& s, float v) noexcept
{
    return (v - s.min) / (s.max - s.min);
}

float exponential(const cScaleTypeData& s, float x) noexcept
{
    return s.min * std::exp(std::log(s.max / s.min) * x);
}

float exponentialFade(const cScaleTypeData& s, float x) noexcept
{
    const float w = std::fabs(s.min) < std::fabs(s.max) ? x : 1.0f - x;
    const float e = s.min * std::exp(std::log(s.max / s.min) * x) * w;
    if (s.max >= 0.0f)
        return clampTo(e, 0.0f, std::fmax(s.min, s.max));
    return clampTo(e, std::fmin(s.min, s.max), 0.0f);
}

float squared(const cScaleTypeData& s, float x) noexcept
{
    const float a = sign(s.min) * std::sqrt(std::fabs(s.min));
    const float b = sign(s.max) * std::sqrt(std::fabs(s.max));
    const float y = a + (b - a) * x;
    return std::fabs(y) * y;
}

float cubeRoot(float a) noexcept
{
    return sign(a) * std::exp(std::log(std::fabs(a)) * 0.33333334f);
}

float cubed(const cScaleTypeData& s, float x) noexcept
{
    const float a = cubeRoot(s.min);
    const float b = cubeRoot(s.max);
    const float y = a + (b - a) * x;
    return y * y * y;
}

float skewed(const cScaleTypeData& s, float x, float m) noexcept
{
    // The denominator (2m - 1)x + 1 - m as (1 - x)(1 - m) + xm: a skew near 0 is not lost to rounding at the end,
    // where the curve must reach max.
    return s.min + (s.max - s.min) * m * x / ((1.0f - x) * (1.0f - m) + x * m);
}

float skewedByMid(const cScaleTypeData& s, float x) noexcept
{
    return skewed(s, x, s.mid);
}

float skewedByRange(const cScaleTypeData& s, float x) noexcept
{
    return skewed(s, x, (s.mid - s.min) / (s.max - s.min));
}

float exponentialStretched(const cScaleTypeData& s, float x) noexcept
{
    float t = x;
    if (x <= 0.04f)
        t = (x - 0.04f) * 5.6f + 0.04f;
    else if (x >= 0.96f)
        t = (x - 1.0f + 0.04f) * 3.3f + 1.0f - 0.04f;
    return s.min * std::exp(std::log(s.max / s.min) * t);
}

float quadraticSoft(const cScaleTypeData& s, float x) noexcept
{
    const float x2 = x * x;
    return s.min + (s.max - s.min) * 0.35f * x2 / (-0.3f * x2 + 1.0f - 0.35f);
}

float decibelGain(const cScaleTypeData&, float x) noexcept
{
    if (x < 0.02f)
        return 0.0f;
    return std::exp((-1.0f / x + 25.0f * x - 24.0f) * 0.05f * 2.3025851f);
}

float decibels40(float x) noexcept
{
    const float c = clampTo(x, 0.0f, 4.0f);
    return -1.0f / c + 40.0f * c - 29.0f;
}

float decibels18(float x) noexcept
{
    const float c = clampTo(x, 0.0f, 4.0f);
    return -1.0f / c + 18.0f * c - 7.0f;
}

float decibelGainBoost40(const cScaleTypeData&, float x) noexcept
{
    return x < 0.01f ? 0.0f : std::pow(10.0f, decibels40(x) * 0.05f);
}

float decibelGainBoost18(const cScaleTypeData&, float x) noexcept
{
    return x < 0.005f ? 0.0f : std::pow(10.0f, decibels18(x) * 0.05f);
}

float decibelNumber40(const cScaleTypeData&, float x) noexcept
{
    return decibels40(x);
}

float decibelNumber18(const cScaleTypeData&, float x) noexcept
{
    return decibels18(x);
}

float bipolar(const cScaleTypeData&, float x) noexcept
{
    return -1.0f + 2.0f * x;
}

float listValue(const cScaleTypeData& s, float x) noexcept
{
    const tValueList* list = s.valueList.get();
    if (!list || list->size() < 2)
        return x;
    return (*list)[listIndex(x, list->size())].value;
}

// Inverse of listValue; a list too short to select from is the identity there too.
float listPosition(const cScaleTypeData& s, float v) noexcept
{
    const tValueList* list = s.valueList.get();
    if (!list || list->size() < 2)
        return v;
    for (size_t i = 0; i < list->size(); ++i)
        if (std::fabs((*list)[i].value - v) < 0.0001f)
            return static_cast<float>(i) / static_cast<float>(list->size() - 1);
    if (gTraceFlag)
        trace("MSOR not found!");
    return 0.0f;
}

// Types 12 … 23: types 0 … 11 over the sub-range lo … hi.
template <tScaleFunction tBase>
float ranged(const cScaleTypeData& s, float x) noexcept
{
    return tBase(s, s.lo + (s.hi - s.lo) * x);
}

constexpr tScaleFunction kBaseCurves[12] = {
    linear,       exponential,   exponentialFade,    squared,            cubed,              skewedByMid,
    exponentialStretched, quadraticSoft, decibelGain, decibelGainBoost40, decibelGainBoost18, skewedByRange,
};

constexpr tScaleFunction kRangedCurves[12] = {
    ranged<linear>,        ranged<exponential>,        ranged<exponentialFade>,    ranged<squared>,
    ranged<cubed>,         ranged<skewedByMid>,        ranged<exponentialStretched>, ranged<quadraticSoft>,
    ranged<decibelGain>,   ranged<decibelGainBoost40>, ranged<decibelGainBoost18>, ranged<skewedByRange>,
};

// The curve kBaseCurves[index] runs on: index of a type 0 … 11 itself, of a type 12 … 23 the one it is ranged over,
// -1 for the other types.
int baseCurveIndex(int type) noexcept
{
    return type >= 0 && type <= 11 ? type : (type >= 12 && type <= 23 ? type - 12 : -1);
}

// Whether a scale whose functions are selected gives a finite value at every position 0 … 1. Only the exponential
// and skewed curves can fail there. An exponential one needs min and max of one sign, neither 0, and a ratio that is
// a float; a skewed one needs its denominator, linear in the curve's position, of one sign over the positions it runs
// on. Both curves are then monotone over those positions (the fade's weighted value is clamped), so finite values at
// both ends mean finite values between.
bool hasFiniteCurve(const cScaleTypeData& s) noexcept
{
    const int base = baseCurveIndex(s.type);
    const bool exponentialCurve = base == 1 || base == 2 || base == 6;
    const bool skewedCurve = base == 5 || base == 11;
    if (!exponentialCurve && !skewedCurve)
        return true;
    if (exponentialCurve)
    {
        const float ratio = s.max / s.min;
        if (!(ratio > 0.0f) || !std::isfinite(ratio))
            return false;
    }
    else
    {
        const float m = base == 5 ? s.mid : (s.mid - s.min) / (s.max - s.min);
        // The denominator as (1 - t)(1 - m) + t m: at t 0 and 1 it is 1 - m and m without cancelling.
        auto denominator = [m](double t) {
            return (1.0 - t) * (1.0 - static_cast<double>(m)) + t * static_cast<double>(m);
        };
        const bool isRanged = s.type >= 12;
        const double first = denominator(isRanged ? static_cast<double>(s.lo) : 0.0);
        const double last = denominator(isRanged ? static_cast<double>(s.hi) : 1.0);
        if (!((first > 0.0 && last > 0.0) || (first < 0.0 && last < 0.0)))
            return false;
    }
    return std::isfinite(s.to(0.0f)) && std::isfinite(s.to(1.0f));
}

bool isWholeType(float number) noexcept
{
    return number >= 0.0f && number <= static_cast<float>(kScaleTypeMax) && number == std::floor(number);
}

// True when format consumes at most one argument and that one is a double:
// any number of "%%", and one conversion f F e E g G a A with standard flags,
// a width and a precision of at most three digits each and an optional 'l'.
bool isSafeValueFormat(const char* format) noexcept
{
    int conversions = 0;
    for (const char* p = format; *p; ++p)
    {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        while (*p && std::strchr("-+ #0", *p))
            ++p;
        int digits = 0;
        for (; isDigit(*p); ++p)
            if (++digits > kMaxFormatDigits)
                return false;
        if (*p == '.')
        {
            digits = 0;
            for (++p; isDigit(*p); ++p)
                if (++digits > kMaxFormatDigits)
                    return false;
        }
        if (*p == 'l')
            ++p;
        if (!*p || !std::strchr("fFeEgGaA", *p))
            return false;
        if (++conversions > 1)
            return false;
    }
    return true;
}

// A number from a meta text as a float, or 0 (what a missing number reads as) when it is NaN or beyond a float's
// range: such a value would reach the store and every value derived from it.
float finiteFloatOrZero(double value) noexcept
{
    return std::isfinite(value) && std::fabs(value) <= static_cast<double>(FLT_MAX) ? static_cast<float>(value)
                                                                                   : 0.0f;
}

std::string formatNumber(float value)
{
    return formatDoubleC("%g", static_cast<double>(value));
}

// A text as one field of the quoted option block: CSV-quoted when it holds a
// separator, quote or line end, then with quotes and backslashes escaped for
// the block. Plain texts come out unchanged.
std::string optionField(const char* text)
{
    const std::string plain = text ? text : "";
    std::string field;
    if (plain.find_first_of(",\"\r\n") == std::string::npos)
        field = plain;
    else
    {
        field.push_back('"');
        for (char c : plain)
        {
            if (c == '"')
                field.push_back('"');
            field.push_back(c);
        }
        field.push_back('"');
    }
    std::string escaped;
    escaped.reserve(field.size());
    for (char c : field)
    {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Reads the option block's CSV rows: "@def", "@format", "@displayScale" in
// that order when present, then value-list rows.
void readOptions(const std::string& content, cMetaData& out)
{
    const cCSVParser table(content.data(), static_cast<int>(content.size()), ',', '"', '\r', '\n');
    const size_t rows = table.rows.size();
    size_t row = 0;
    auto takeKey = [&](const char* key) -> const char* {
        if (row < rows && std::strcmp(table.getCell(row, 0), key) == 0)
            return table.getCell(row++, 1);
        return nullptr;
    };
    if (const char* text = takeKey("@def"))
        out.defaultText = std::make_shared<std::string>(text);
    if (const char* text = takeKey("@format"))
        out.format = std::make_shared<std::string>(text);
    if (const char* text = takeKey("@displayScale"))
    {
        cMetaData display;
        parseMeta(text, display, true);
        out.displayScale = std::make_shared<cScaleTypeData>(display.scale);
    }
    if (row < rows)
    {
        auto list = std::make_shared<tValueList>();
        list->reserve(rows - row);
        for (; row < rows; ++row)
            list->push_back({table.getCell(row, 0), finiteFloatOrZero(parseLeadingDoubleC(table.getCell(row, 1)))});
        out.scale.valueList = std::move(list);
    }
}

} // namespace

cScaleTypeData::cScaleTypeData() noexcept : toValue(identity), fromValue(identity) {}

void cMetaData::selectScale(cScaleTypeData& scale) noexcept
{
    const int type = scale.type;
    scale.fromValue = nullptr;
    if (type >= 0 && type <= 11)
        scale.toValue = kBaseCurves[type];
    else if (type >= 12 && type <= 23)
        scale.toValue = kRangedCurves[type - 12];
    else if (type == 25 || type == 27)
        scale.toValue = bipolar;
    else if (type == kScaleValueList)
    {
        scale.toValue = listValue;
        scale.fromValue = listPosition;
    }
    else if (type == 29)
        scale.toValue = decibelNumber40;
    else if (type == 30)
        scale.toValue = decibelNumber18;
    else
    {
        scale.toValue = identity; // 24, 26 and anything unknown
        scale.fromValue = identity;
    }
    // A linear scale of no width holds one value: it has no position to return for it.
    if (type == 0)
        scale.fromValue = scale.max != scale.min ? linearInverse : nullptr;
}

void cMetaData::formatValue(std::span<char> out, float x) const
{
    if (out.empty())
        return;
    const char* pattern = "%0.2f";
    if (format)
        pattern = format->c_str();
    else if (scale.valueList && !scale.valueList->empty())
        pattern = (*scale.valueList)[listIndex(x, scale.valueList->size())].name.c_str();
    // Formats come from scripts and data files: anything that could read
    // another argument than the one double falls back to the plain format.
    if (!isSafeValueFormat(pattern))
        pattern = "%0.2f";
    const float value = displayScale ? displayScale->to(x) : scale.to(x);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(out.data(), out.size(), pattern, static_cast<double>(value));
#pragma GCC diagnostic pop
}

std::string makeFloatMeta(int type, const char* format, float defaultValue, float min, float max, float mid)
{
    return makeSmoothedFloatMeta(type, format, defaultValue, min, max, mid, -1.0f, -1.0f);
}

std::string makeSmoothedFloatMeta(int type, const char* format, float defaultValue, float min, float max, float mid,
                                  float smoothTime, float smoothSecond)
{
    std::string text = "{ " + formatNumber(defaultValue) + ", " + std::to_string(type) + ", " + formatNumber(min) +
                       ", " + formatNumber(max) + ", " + formatNumber(mid);
    if (smoothTime >= 0.0f)
    {
        text += ", \"@@S" + formatNumber(smoothTime);
        if (smoothSecond >= 0.0f)
            text += ", " + formatNumber(smoothSecond);
        text += "\"";
    }
    text += ", \"@format," + optionField(format ? format : "%f") + "\" }";
    return text;
}

std::string makeFloatMetaRange(const char* format, float min, float mid, float max, float defaultValue)
{
    return makeFloatMeta(11, format, defaultValue, min, max, mid);
}

std::string makeStringMeta(const char* defaultText)
{
    return "{ \"@def," + optionField(defaultText) + "\" }";
}

void parseMeta(const char* text, cMetaData& out, bool full)
{
    const char* p = text ? text : "";

    float numbers[kMaxNumbers];
    int count = 0;
    if (p[0] == '{' && p[1] == ' ')
    {
        p += 2;
        for (int used; (used = readNumber(p, numbers[count])) > 0;)
        {
            p += used;
            ++count;
            if (p[0] != ',' || p[1] != ' ')
                break;
            p += 2;
            if (count >= kMaxNumbers || !(*p == '-' || isDigit(*p)))
                break;
        }
    }

    if (p[0] == '"' && p[1] == '@' && p[2] == '@' && p[3] == 'S')
    {
        p += 4;
        float times[2] = {0.01f, 0.2f};
        if (const int used = readNumber(p, times[0]); used > 0)
        {
            p += used;
            if (p[0] == ',' && p[1] == ' ')
                if (const int second = readNumber(p + 2, times[1]); second > 0)
                    p += 2 + second;
        }
        if (out.smoothing)
            out.smoothing->setTimes(times[0], times[1]);
        while (*p && *p != '"')
            ++p;
        if (*p == '"')
            ++p;
        if (*p == ',')
            ++p;
        while (*p == ' ')
            ++p;
    }
    else if (out.smoothing)
        out.smoothing->setTimes(0.01f, 0.2f);

    if (full)
    {
        out.scale.valueList.reset();
        out.format.reset();
        out.defaultText.reset();
        out.displayScale.reset();
        if (*p == '"')
        {
            std::string content;
            for (++p; *p && *p != '"' && content.size() < kMaxOptionBytes; ++p)
            {
                if (*p == '\\' && !*++p)
                    break;
                content += *p;
            }
            readOptions(content, out);
        }
    }

    // A default that is no finite float (a "1e39" reads as infinity) is refused like a missing one.
    out.defaultValue = count > 0 ? finiteFloatOrZero(numbers[0]) : 0.0f;
    out.scale.type = kScaleIdentity;
    if (count >= 2 && isWholeType(numbers[1]))
    {
        const float min = count > 2 ? numbers[2] : 0.0f;
        const float max = count > 3 ? numbers[3] : 1.0f;
        const float mid = count > 4 ? numbers[4] : 0.5f;
        const float lo = count > 5 ? numbers[5] : 0.25f;
        const float hi = count > 6 ? numbers[6] : 0.75f;
        // A number beyond a float (a "1e39" reads as infinity), a width the curves work with that is beyond one,
        // or numbers the curve is undefined for (an exponential from 0, a skew dividing by 0) would give infinity
        // or NaN: such a scale is refused like one of an invalid type.
        if (std::isfinite(max - min) && std::isfinite(mid - min) && std::isfinite(hi - lo))
        {
            cScaleTypeData candidate;
            candidate.type = static_cast<int>(numbers[1]);
            candidate.min = min;
            candidate.max = max;
            candidate.mid = mid;
            candidate.lo = lo;
            candidate.hi = hi;
            cMetaData::selectScale(candidate);
            if (hasFiniteCurve(candidate))
            {
                cScaleTypeData& s = out.scale;
                s.type = candidate.type;
                s.min = min;
                s.max = max;
                s.mid = mid;
                s.lo = lo;
                s.hi = hi;
            }
        }
    }
    cMetaData::selectScale(out.scale);
}

bool loadMeta(const pStore& store, int id, cMetaData& out)
{
    std::string name;
    store->getName(id, name);
    name += ".meta";
    const int metaId = store->find(name.c_str());
    if (metaId < 0)
        return false;
    std::string text;
    store->getString(metaId, text);
    parseMeta(text.c_str(), out, true);
    return true;
}

} // namespace Model
