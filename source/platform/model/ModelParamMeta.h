#pragma once
// A parameter's description as it travels in the store: the text of its
// ".meta" attribute, a short Lua-table-like text such as
//   { 0.5, 1, 20, 20000, 0.5, "@@S0.05", "@format,%.1f Hz" }
// holding default, scale type, min, max, mid, lo and hi, an optional
// smoothing entry and an optional quoted CSV block of options ("@def",
// "@format", "@displayScale" rows, then value-list rows "name,value").
// The parsed form, cMetaData, turns a normalised position (0 … 1) into a
// value through one of 31 scale types and into a display text.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/model/Model.h"
#include "platform/model/ModelParamSmoothing.h"

namespace Model
{

/** A default of this value means "no value": such a parameter is registered without metadata. */
constexpr float kNoMetaValue = -9876.0f;
/** Scale type of the identity scale, used when a text names no valid type. */
constexpr int kScaleIdentity = 24;
/** Scale type whose positions select entries of a value list. */
constexpr int kScaleValueList = 28;
/** Highest scale type. */
constexpr int kScaleTypeMax = 30;

/** One named value of a value list ("Off,0"). */
struct cValueListEntry
{
    std::string name;
    float value = 0.0f;
};

using tValueList = std::vector<cValueListEntry>;

struct cScaleTypeData;
/** A scale curve: position to value, or value to position. */
using tScaleFunction = float (*)(const cScaleTypeData& scale, float x) noexcept;

/** A scale: its type, curve functions, range and optional value list. */
struct cScaleTypeData
{
    int type = kScaleIdentity;
    tScaleFunction toValue;
    tScaleFunction fromValue; // null when the type has no inverse
    float min = 0.0f;
    float max = 1.0f;
    float mid = 0.5f;
    float lo = 0.25f;
    float hi = 0.75f;
    std::shared_ptr<tValueList> valueList;

    /** An identity scale over 0 … 1. */
    cScaleTypeData() noexcept;
    /** The value at normalised position x. */
    float to(float x) const noexcept { return toValue(*this, x); }
};

/** A parsed metadata text. */
struct cMetaData
{
    /** Bytes (terminator included) that formatValue needs at most for a sensible text. */
    static constexpr size_t kFormatSize = 256;

    float defaultValue = 0.0f;
    cScaleTypeData scale;
    std::shared_ptr<std::string> format;
    std::shared_ptr<std::string> defaultText;
    std::shared_ptr<cParamSmoothing> smoothing; // only in parameters made with smoothing
    std::shared_ptr<cScaleTypeData> displayScale;

    /** Writes the display text of normalised position x (cut to fit, always terminated). */
    void formatValue(std::span<char> out, float x) const;
    /** Sets a scale's curve functions from its type. */
    static void selectScale(cScaleTypeData& scale) noexcept;
};

/** The metadata text of a float parameter without smoothing (format null means "%f"). */
std::string makeFloatMeta(int type, const char* format, float defaultValue, float min, float max, float mid);
/** The float text with a smoothing entry when smoothTime >= 0 (two times when smoothSecond >= 0 too). */
std::string makeSmoothedFloatMeta(int type, const char* format, float defaultValue, float min, float max, float mid,
                                  float smoothTime, float smoothSecond);
/** The float text of a type 11 scale (mid at the middle position). */
std::string makeFloatMetaRange(const char* format, float min, float mid, float max, float defaultValue);
/** The metadata text of a string parameter with its default text. */
std::string makeStringMeta(const char* defaultText);

/** Parses text into out; full false reads only the numbers and the smoothing entry. Never fails. */
void parseMeta(const char* text, cMetaData& out, bool full);
/** Parses the ".meta" attribute of object id fully into out; false (nothing created) when it is absent. */
bool loadMeta(const pStore& store, int id, cMetaData& out);

} // namespace Model
