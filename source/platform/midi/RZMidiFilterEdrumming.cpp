/*
 * Translates channel messages between a user's drum-controller layout and the internal note set,
 * in both directions. filterEvent looks the key up in fKeyMap, follows that number to a master-map
 * entry, shapes the velocity and, when asked, hands the result to postStep, which needs the
 * openness and positions that earlier controllers left in the pedal window. mapNoteEvent undoes
 * the note and velocity steps in the opposite order through a reverse key map that is rebuilt on
 * demand. processEvents wraps either direction in one beginBlock and endBlock pair. The master map
 * has to be filled before setParam is used for the choke and velocity-modifier parameters, because
 * values for entries that do not exist yet are dropped.
 */
#include "platform/midi/RZMidiFilterEdrumming.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/model/ModelSets.h"
#include "utilities/SaturatingCast.h"

namespace
{

/** A map parameter truncated into [low, high]; NaN gives low (for a controller number: none). */
int32_t mapInteger(float value, int32_t low, int32_t high) noexcept
{
    return std::isnan(value) ? low : truncatedInt32Within(value, low, high);
}

/** An integer cell; text that is no number reads as 0, out-of-range numbers are clamped. */
int32_t cellInteger(const char* text) noexcept
{
    errno = 0;
    char* end = nullptr;
    // strtoll itself stops at the limits of long long on overflow, so the clamp that follows still
    // yields the nearest int32_t limit.
    const long long value = std::strtoll(text, &end, 10);
    return saturatedInt32(value);
}

// The floor is 1, not 0, because a note-on of velocity 0 means note-off in MIDI and the stroke
// would be lost.
uint8_t velocityByte(int32_t v) noexcept { return static_cast<uint8_t>(std::clamp(v, 1, 127)); }

/** y clamped into low … high and truncated. A setting that is no number (a NaN, or infinities that cancel) makes y
    NaN, which no clamp catches and no cast may take: it gives fallback. */
int32_t boundedInt(float y, int32_t low, int32_t high, int32_t fallback) noexcept
{
    if (std::isnan(y))
        return fallback;
    return static_cast<int32_t>(std::clamp(y, static_cast<float>(low), static_cast<float>(high)));
}

// The order of both arrays is the parameter layout: getParamInfo divides index - 217 by 5, and
// setParam switches on the same remainder. Index 223 gives 6, so name 1 and field 1:
// MAP_PosRide1_ControllerNumber.
const char* const kPositionNames[3] = {"PosSnare", "PosRide1", "PosRide2"};
const char* const kPositionFields[5] = {"ReverseInput", "ControllerNumber", "TransitionRangeLo",
                                        "TransitionRangeHi", "VelComp"};
// In the same order as fPositions, so that postStep can use one index for the source and its
// feedback parameter.
const char* const kFeedbackNames[3] = {"MAP_CCSnareFb", "MAP_CCRide1Fb", "MAP_CCRide2Fb"};
// Final hi-hat notes by openness row (openness / 16) for internal notes 8, 7 and 9.
const char kHihatNotes[] = "11336789224467895555::::";

} // namespace

// Walks the points from (0, 0), finds the segment that holds x and interpolates with rounding.
// With points (42, 80) and (84, 100), x = 63 lies halfway along the second segment and gives 80 +
// 20 * 0.5 + 0.5, truncated to 90. Points left at (0, 0) are passed over, so an unset curve is the
// straight line to (last, last).
int32_t cRZVelocityCurve::map(int32_t x, int32_t last) const noexcept
{
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = last;
    int32_t y1 = last;
    for (const uint16_t point : fPoints)
    {
        const int32_t px = point & 0xFF;
        const int32_t py = point >> 8;
        // The x0 == x test lets an input that sits exactly on a segment's start match even if the
        // next point has the same x. That is how a first point at (0, 30) lifts input 0 to 30.
        if (x0 <= x && (x0 == x || x < px))
        {
            x1 = px;
            y1 = py;
            break;
        }
        x0 = px;
        y0 = py;
    }
    int32_t y;
    // A vertical step has no slope and would divide by zero. It takes the far end's y, except at
    // the right edge, where the point already reached wins over the implied (last, last).
    if (x1 == x0)
        y = x0 == last ? y0 : y1;
    else
        y = static_cast<int32_t>(static_cast<float>(y0) +
                                 static_cast<float>(y1 - y0) * (static_cast<float>(x - x0) / static_cast<float>(x1 - x0)) +
                                 0.5f);
    return std::clamp(y, 0, last);
}

// Expects y values that rise along the curve, since the walk stops at the first segment holding y.
// Rounding in both directions means that a round trip through map can be off by a step or more
// where the curve is shallow.
int32_t cRZVelocityCurve::inverse(int32_t y, int32_t last) const noexcept
{
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = last;
    int32_t y1 = last;
    for (const uint16_t point : fPoints)
    {
        const int32_t px = point & 0xFF;
        const int32_t py = point >> 8;
        if (y0 <= y && (y0 == y || y < py))
        {
            x1 = px;
            y1 = py;
            break;
        }
        x0 = px;
        y0 = py;
    }
    int32_t x;
    // On a flat stretch many inputs share one output, so one has to be chosen: the far end, or the
    // near end when the stretch lies at last. With points (80, 126) and (100, 126), y = 126
    // returns 80, the softest input that reaches the maximum.
    if (y1 == y0)
        x = y0 == last ? x0 : x1;
    else
        x = static_cast<int32_t>(static_cast<float>(x0) +
                                 static_cast<float>(x1 - x0) * (static_cast<float>(y - y0) / static_cast<float>(y1 - y0)) +
                                 0.5f);
    return std::clamp(x, 0, last);
}

cRZMidiFilterEdrummingandCustomMapping::cRZMidiFilterEdrummingandCustomMapping(const Model::pStore& store,
                                                                               const std::string& prefix)
    : fStore(store), fPrefix(prefix), fWindow(std::make_unique<cRZPedalMotionWindow>())
{
    // The sources start on the same numbers filterEvent writes out, so position controllers keep
    // their number until setParam assigns others.
    fPositions[0].fController = 16;
    fPositions[1].fController = 17;
    fPositions[2].fController = 18;
    // setParam indexes these points without a size check, so the sizes must match its ranges: 18
    // pads with 2 points of 2 coordinates fill indices 128 to 199, and the 5 hi-hat points fill
    // 205 to 214.
    for (int32_t pad = 0; pad < kPads; ++pad)
        fCurves[static_cast<size_t>(pad)].fPoints.assign(2, 0);
    fCurves[kHihatCurve].fPoints.assign(5, 0);
    fMasterMap.reserve(128);
    // This flag is what keeps write away from a null store. The velocity id arrays stay 0 after
    // the early return below, and write would accept 0 as an id.
    fWithModel = fStore != nullptr;
    if (!fStore)
        return;
    char name[96];
    for (int32_t pad = 0; pad < kPads; ++pad)
    {
        std::snprintf(name, sizeof(name), "%sMAP_KPS%02d_PreVel", prefix.c_str(), pad + 1);
        fPreVelIds[static_cast<size_t>(pad)] = findOrCreateParam(fStore, name, -1.0f, true);
        std::snprintf(name, sizeof(name), "%sMAP_KPS%02d_PostVel", prefix.c_str(), pad + 1);
        fPostVelIds[static_cast<size_t>(pad)] = findOrCreateParam(fStore, name, -1.0f, true);
    }
    fHihatInId = findOrCreateParam(fStore, (prefix + "MAP_CCHihat_CurrValIn").c_str(), 0.0f, true);
    fHihatOutId = findOrCreateParam(fStore, (prefix + "MAP_CCHihat_CurrValOut").c_str(), 0.0f, true);
    for (size_t i = 0; i < 3; ++i)
        fPositionFeedbackIds[i] = findOrCreateParam(fStore, (prefix + kFeedbackNames[i]).c_str(), 0.0f, true);
    fLearnKeyId = fStore->create((prefix + "MAP_CCLearnKey").c_str(), Model::kTypeFloat);
    fStore->setFloat(fLearnKeyId, 0.0f);
    fLearnActiveId = fStore->create((prefix + "MAP_CCLearnActive").c_str(), Model::kTypeFloat);
    fStore->setFloat(fLearnActiveId, 0.0f);
}

// The count follows the master map, from 246 when it is empty up to 374, so it has to be read
// again after entries are added.
int32_t cRZMidiFilterEdrummingandCustomMapping::getParamCount() const
{
    // Only the first 128 entries have a velocity-modifier parameter.
    return kFixedParams + static_cast<int32_t>(std::min<size_t>(fMasterMap.size(), 128));
}

void cRZMidiFilterEdrummingandCustomMapping::getParamInfo(int32_t index, cRZParamInfo& info) const
{
    char* name = info.fName;
    const size_t size = sizeof(info.fName);
    // An index without a name leaves an empty string. The last range has no upper check, so an
    // index past getParamCount still gets a name.
    name[0] = 0;
    if (index < 0)
        return;
    if (index < 128)
        std::snprintf(name, size, "MAP_KeyMap_%03d", index);
    else if (index < 200)
    {
        // Four parameters per pad, in the order X1, Y1, X2, Y2. Index 135 gives k = 7, so pad 7 /
        // 4 + 1 = 2 and remainder 3: MAP_KPS02_TransformY2.
        const int32_t k = index - 128;
        std::snprintf(name, size, (k % 4 == 0 || k % 4 == 2) ? "MAP_KPS%02d_TransformX%d" : "MAP_KPS%02d_TransformY%d",
                      k / 4 + 1, (k % 4) / 2 + 1);
    }
    else if (index >= 205 && index <= 214)
        std::snprintf(name, size, (index % 2 == 1) ? "MAP_CCHihat_TransformX%d" : "MAP_CCHihat_TransformY%d",
                      (index - 205) / 2 + 1);
    else if (index >= 217 && index <= 231)
        std::snprintf(name, size, "MAP_%s_%s", kPositionNames[(index - 217) / 5], kPositionFields[(index - 217) % 5]);
    else if (index >= 232 && index <= 237)
        std::snprintf(name, size, "MAP_ChokeStyle_Cym%d", index - 231);
    else if (index >= kFixedParams)
        std::snprintf(name, size, "MAP_ST%03d_Vel_Modifier", index - kFixedParams);
    else
    {
        static const char* const names[] = {
            "MAP_CCHihat_ReverseInput",      "MAP_CCHihat_PedalControllerNumber", "MAP_CCHihat_PedalControllerNumber2",
            "MAP_CCHihat_ChickSensitivity",  "MAP_CCHihat_SplashSensitivity",     "MAP_CCLearnActive",
            "MAP_CCLearnKey",                "MAP_ChokeStyle_Ride1",              "MAP_ChokeStyle_Ride2",
            "MAP_Global_Vel_Lo",             "MAP_Global_Vel_Hi",                 "MAP_Internal_NoProcessing",
            "MAP_Internal_IgnoreAllMidi",    "MAP_Internal_SampleRate",           "MAP_Internal_BPM"};
        // Paired by position with names above; an entry added to one array needs its partner in
        // the other.
        static const int32_t indices[] = {200, 201, 202, 203, 204, 215, 216, 238, 239, 240, 241, 242, 243, 244, 245};
        for (size_t i = 0; i < std::size(indices); ++i)
            if (indices[i] == index)
                std::snprintf(name, size, "%s", names[i]);
    }
}

// The number is stored as it comes, but filterEvent tests for exactly 1, so a value of 2 leaves
// choking off just as 0 does.
void cRZMidiFilterEdrummingandCustomMapping::setChokeFlag(int32_t entryIndex, float value) noexcept
{
    // A master map too short for the fixed entry numbers ignores the parameter.
    if (entryIndex < static_cast<int32_t>(fMasterMap.size()))
        fMasterMap[static_cast<size_t>(entryIndex)].fChokeFlag = static_cast<uint8_t>(mapInteger(value, 0, 255));
}

void cRZMidiFilterEdrummingandCustomMapping::setParam(int32_t index, float value)
{
    if (index < 0)
        return;
    if (index < 128)
    {
        fKeyMap[static_cast<size_t>(index)] = static_cast<uint8_t>(mapInteger(value, 0, 255));
        // Only marks the reverse map stale. mapNoteEvent rebuilds it at its next call, so sending
        // all 128 keys costs one rebuild.
        fReverseValid = false;
    }
    else if (index < 200)
    {
        const int32_t k = index - 128;
        uint16_t& point = fCurves[static_cast<size_t>(k / 4)].fPoints[static_cast<size_t>((k % 4) / 2)];
        // Pad curves work on velocity minus 1, hence 126 steps rather than 127; 0.5 becomes 63.
        // The line below replaces one byte of the point and keeps the other, so X and Y may arrive
        // in either order.
        const auto coordinate = static_cast<uint16_t>(mapInteger(value * 126.0f, 0, 126));
        point = (k % 2 == 0) ? static_cast<uint16_t>((point & 0xFF00) | coordinate)
                             : static_cast<uint16_t>((point & 0x00FF) | (coordinate << 8));
    }
    else if (index == 200)
        fCurves[kHihatCurve].fReverse = static_cast<uint8_t>(mapInteger(value, 0, 255));
    else if (index == 201)
        fPedalController1 = mapInteger(value, -1000000, 1000000);
    else if (index == 202)
        fPedalController2 = mapInteger(value, -1000000, 1000000);
    else if (index == 203)
        fChickSensitivity = value * value;
    else if (index == 204)
        fSplashSensitivity = value * value;
    else if (index <= 214)
    {
        uint16_t& point = fCurves[kHihatCurve].fPoints[static_cast<size_t>((index - 205) / 2)];
        // The hi-hat curve takes a controller value, which may be 0, so its scale is the full 127,
        // unlike the pad curves. Odd indices are X here because the range starts at 205.
        const auto coordinate = static_cast<uint16_t>(mapInteger(value * 127.0f, 0, 127));
        point = (index % 2 == 1) ? static_cast<uint16_t>((point & 0xFF00) | coordinate)
                                 : static_cast<uint16_t>((point & 0x00FF) | (coordinate << 8));
    }
    else if (index == 215)
        fLearnActive = value != 0.0f;
    else if (index == 216)
    {
    }
    else if (index <= 231)
    {
        cPositionSource& source = fPositions[static_cast<size_t>((index - 217) / 5)];
        switch ((index - 217) % 5)
        {
        case 0: source.fReverse = mapInteger(value, -1000000, 1000000); break;
        // A number outside 0 to 127 matches no MIDI controller, which switches the source off in
        // both directions.
        case 1: source.fController = mapInteger(value, -1000000, 1000000); break;
        case 2: source.fLow = value; break;
        case 3: source.fHigh = value; break;
        default: source.fVelComp = value; break;
        }
    }
    else if (index <= 237)
    {
        // Fixed entry numbers in the master map for the six cymbal parameters. They hold only
        // while the table keeps its row order, as do the two ride lists below.
        static const int32_t entries[] = {34, 36, 38, 67, 69, 71};
        setChokeFlag(entries[index - 232], value);
    }
    else if (index == 238)
        for (const int32_t e : {21, 22, 23, 44})
            setChokeFlag(e, value);
    else if (index == 239)
        for (const int32_t e : {62, 63, 64, 66})
            setChokeFlag(e, value);
    else if (index == 240)
        fGlobalLow = value;
    else if (index == 241)
        fGlobalHigh = value;
    else if (index == 242)
        fNoProcessing = value != 0.0f;
    else if (index == 243)
        fIgnoreAll = value != 0.0f;
    else if (index == kSampleRateParam)
    {
        fSampleRate = mapInteger(value, 0, 100000000);
        // Zero, negative and NaN values all end up as 0 here, and the window is then given 44100
        // instead.
        if (fSampleRate == 0)
            fSampleRate = 44100;
        fWindow->setSampleRate(fSampleRate);
    }
    else if (index == 245)
        fTempo = value;
    else if (index - kFixedParams < std::min<int32_t>(static_cast<int32_t>(fMasterMap.size()), 128))
        fMasterMap[static_cast<size_t>(index - kFixedParams)].fVelocityModifier = value;
}

void cRZMidiFilterEdrummingandCustomMapping::beginBlock(int32_t frames)
{
    fBlockLength = frames;
    fWindow->beginBlock(frames);
}

void cRZMidiFilterEdrummingandCustomMapping::endBlock() { fWindow->endBlock(); }

// The one place that writes to the store while mapping, so fWithModel and a negative id silence
// the display values without touching the events.
void cRZMidiFilterEdrummingandCustomMapping::write(int id, float value) noexcept
{
    if (fWithModel && id >= 0)
        fStore->setFloat(id, value);
}

// Since 0 stands for no mapping, the first master-map entry cannot be reached from a key. The
// pointer leads into fMasterMap and is good only until the next addPad.
const cRZMasterMapEntry* cRZMidiFilterEdrummingandCustomMapping::entry(int32_t idx) const noexcept
{
    // A key-map value beyond the master map leaves the note unmapped.
    if (idx <= 0 || idx >= static_cast<int32_t>(fMasterMap.size()))
        return nullptr;
    return &fMasterMap[static_cast<size_t>(idx)];
}

bool cRZMidiFilterEdrummingandCustomMapping::filterEvent(PlugWrap::cMidiEvent* event, bool* addNoteOff, bool applyPost)
{
    PlugWrap::cMidiEvent& e = *event;
    *addNoteOff = false;
    if (fNoProcessing)
        return true;
    bool keep = true;
    // Channel 16 marks an event as internal already: it skips the mapping but still goes through
    // the monitor and postStep.
    if ((e.fStatus & 0x0F) != 0x0F)
    {
        // Kinds without a branch below, such as pitch bend, change only their channel and pass on.
        e.fStatus |= 0x0F;
        const int32_t kind = e.fStatus & 0xF0;
        if (kind == 0x80 || kind == 0x90 || kind == 0xA0)
        {
            // fKeyMap has 128 elements, so a larger data byte must be stopped before it is used as
            // an index.
            if (e.fData1 > 127)
                return false;
            const cRZMasterMapEntry* mapped = entry(fKeyMap[e.fData1]);
            if (mapped == nullptr || mapped->fInternalNote >= 128)
                return false;
            e.fData1 = mapped->fInternalNote;
            const size_t pad = mapped->fPad;
            if (kind == 0x90 && e.fData2 == 0)
                e.fStatus = 0x8F;
            else if (kind == 0x90)
            {
                int32_t v = e.fData2;
                if (pad < kPads)
                    write(fPreVelIds[pad], static_cast<float>(v) / 127.0f);
                if (!(fGlobalLow == 0.0f && fGlobalHigh == 1.0f))
                {
                    // Works out to (high - low) * (v - 1) + 126 * low, rounded: velocity 1 lands
                    // on the low end and 127 on the high end. With 0.25 and 0.75, 127 gives 0.5 *
                    // 63 + 63 + 0.5 = 95, so v becomes 96; velocity 1 becomes 33.
                    const float y = std::floor((fGlobalHigh - fGlobalLow) * static_cast<float>(v - 64) +
                                               63.0f * (fGlobalLow + fGlobalHigh) + 0.5f);
                    v = 1 + boundedInt(y, 0, 126, v - 1);
                }
                if (pad < kPads)
                {
                    const cRZVelocityCurve& curve = fCurves[pad];
                    // 128 - v mirrors within 1 to 127, so 100 becomes 28. The curve wants 0 to
                    // 126, hence the 1 taken off before and added after.
                    v = 1 + curve.map((curve.fReverse ? 128 - v : v) - 1, 126);
                }
                // Above 0.5 the modifier pulls the velocity towards 127, below it towards 1.
                // Velocity 65 gives 96 at 0.75 and 33 at 0.25; at 1 each stroke is 127 and at 0
                // each is 1. Exactly 0.5 and NaN match neither branch and leave v alone.
                const float t = mapped->fVelocityModifier;
                if (t > 0.5f)
                    v = boundedInt(std::floor(126.0f - (1.0f - t) * static_cast<float>(254 - 2 * v) + 0.5f), 0, 126,
                                   v - 1) +
                        1;
                else if (t < 0.5f)
                    v = boundedInt(std::floor(t * static_cast<float>(2 * v - 2) + 0.5f), 0, 126, v - 1) + 1;
                if (pad < kPads)
                    write(fPostVelIds[pad], static_cast<float>(v) / 127.0f);
                e.fData2 = velocityByte(v);
            }
            else if (kind == 0xA0)
            {
                if (mapped->fChokeFlag != 1)
                    return false;
                // The pressure message turns into a stroke of the choke note, with the pressure as
                // its velocity. Pressure 0 is raised to 1 below, as the note-on would otherwise
                // read as a release, and the caller is asked for the note-off that ends it.
                e.fStatus = 0x9F;
                e.fData1 = mapped->fChokeNote;
                if (e.fData2 == 0)
                    e.fData2 = 1;
                *addNoteOff = true;
            }
        }
        else if (kind == 0xB0)
        {
            const int32_t c = e.fData1;
            const int32_t x = e.fData2;
            if (fLearnActive)
            {
                // Reports the controller that was moved and shows learning as finished.
                // fLearnActive itself stays set until setParam receives 0 for index 215; until
                // then controllers pass with their number and value unchanged.
                write(fLearnKeyId, static_cast<float>(c));
                write(fLearnActiveId, 0.0f);
            }
            else if ((c == fPedalController1 || c == fPedalController2) && e.fSampleOffset != -1)
            {
                const cRZVelocityCurve& curve = fCurves[kHihatCurve];
                // Reversal comes before the curve, so the curve's points refer to the mirrored
                // pedal. The input display below shows the pedal as received, the output display
                // the curve's result.
                const int32_t y = curve.map(curve.fReverse ? 127 - x : x, 127);
                write(fHihatInId, static_cast<float>(x) / 127.0f);
                write(fHihatOutId, static_cast<float>(y) / 127.0f);
                switch (fWindow->pedalStep(e.fSampleOffset, y, fChickSensitivity, fSplashSensitivity, e))
                {
                case cRZPedalMotionWindow::ePedalResult::kChick:
                case cRZPedalMotionWindow::ePedalResult::kSplash: *addNoteOff = true; break;
                case cRZPedalMotionWindow::ePedalResult::kController: break;
                // Clears keep rather than returning, so the monitor and, if requested, postStep
                // still see the event.
                case cRZPedalMotionWindow::ePedalResult::kDrop: keep = false; break;
                }
            }
            else
            {
                // The first source with the number wins if two share it. A pedal controller whose
                // offset is -1 also arrives here and is dropped unless a source uses its number.
                size_t source = 0;
                while (source < 3 && fPositions[source].fController != c)
                    ++source;
                if (source == 3)
                    return false;
                const cPositionSource& p = fPositions[source];
                const float xr = static_cast<float>(p.fReverse ? 127 - x : x);
                e.fData1 = static_cast<uint8_t>(16 + source);
                // Equal ends would divide by zero, so they act as a threshold instead: with both
                // at 0.5, 63 gives 0 and 64 gives 127. With both at 0 each position gives 127.
                if (p.fHigh != p.fLow)
                {
                    // Stretches low to high onto 0 to 127 with rounding. With 0.25 and 0.75, xr =
                    // 64 gives (64 - 63.5) / 0.5 + 64 = 65; values outside the range are clamped.
                    // A high end below the low end turns the direction round.
                    const float y = std::floor((xr - 63.5f * (p.fLow + p.fHigh)) / (p.fHigh - p.fLow) + 64.0f);
                    e.fData2 = static_cast<uint8_t>(boundedInt(y, 0, 127, 0));
                }
                else
                    e.fData2 = p.fLow > xr / 127.0f ? 0 : 127;
            }
        }
    }
    // Sees the event before postStep changes its note or velocity. Events rejected by an early
    // return above do not get here, but those held back by fIgnoreAll do.
    fWindow->monitorPush(e);
    keep = keep && !fIgnoreAll;
    if (!applyPost)
        return keep;
    // Runs even when the event is dropped, so openness and positions keep following the
    // controllers.
    postStep(e);
    return keep;
}

// Controllers store their value in the window and notes read it later, so events must arrive in
// time order for a stroke to use the right position and openness.
void cRZMidiFilterEdrummingandCustomMapping::postStep(PlugWrap::cMidiEvent& e) noexcept
{
    if (e.fStatus == 0xBF)
    {
        if (e.fData1 == cRZPedalMotionWindow::kOpennessController)
            fWindow->setOpenness(e.fData2);
        else if (e.fData1 >= 16 && e.fData1 <= 18)
        {
            const size_t source = e.fData1 - 16u;
            int32_t* positions[3] = {&fWindow->fSnarePosition, &fWindow->fRide1Position, &fWindow->fRide2Position};
            *positions[source] = e.fData2;
            write(fPositionFeedbackIds[source], static_cast<float>(e.fData2) * (1.0f / 127.0f));
        }
    }
    else if (e.fStatus == 0x9F || e.fStatus == 0x8F)
    {
        // A note-on of velocity 0 is a note-off: scaling it would turn it into a stroke.
        if (e.fStatus == 0x9F && e.fData2 > 0)
        {
            const auto scale = [&e](int32_t position, float compensation)
            {
                // Position 64 or a compensation of 0.5 gives a factor of 1. At position 127,
                // compensation 1 gives about 1.496 and turns velocity 80 into 119, while
                // compensation 0 gives about 0.504 and turns it into 40.
                const float factor = static_cast<float>(position - 64) * (2.0f * compensation - 1.0f) / 127.0f + 1.0f;
                // A compensation that is no number leaves the stroke as it came: a velocity of 0 would end the note.
                const float v = std::trunc(factor * static_cast<float>(e.fData2));
                e.fData2 = static_cast<uint8_t>(boundedInt(v, 1, 127, e.fData2));
            };
            const float snare = fPositions[0].fVelComp;
            if (e.fData1 == 5 || (e.fData1 == 6 && snare != 0.5f))
                scale(fWindow->fSnarePosition, snare);
            else if (e.fData1 == 4 && fPositions[1].fVelComp != 0.5f)
                scale(fWindow->fRide1Position, fPositions[1].fVelComp);
            else if (e.fData1 == 3 && fPositions[2].fVelComp != 0.5f)
                scale(fWindow->fRide2Position, fPositions[2].fVelComp);
        }
        // Clamping first keeps the row within 0 to 7, so the lookups stay inside their
        // eight-element groups. Openness 40 is row 2, and note 7 then reads element 8 + 2 = 10.
        // Note-offs go through the same lookup as strokes.
        const int32_t row = std::clamp(fWindow->getOpenness(), 0, 127) / 16;
        if (e.fData1 == 8)
            e.fData1 = static_cast<uint8_t>(kHihatNotes[row]);
        else if (e.fData1 == 7)
            e.fData1 = static_cast<uint8_t>(kHihatNotes[8 + row]);
        else if (e.fData1 == 9)
            e.fData1 = static_cast<uint8_t>(kHihatNotes[16 + row]);
    }
    fWindow->rearm();
}

// If several keys lead to one internal note, the highest key wins, because k counts upwards and
// overwrites. 0 doubles as the mark for no key, so key 0 cannot be returned by mapNoteEvent.
void cRZMidiFilterEdrummingandCustomMapping::rebuildReverse() noexcept
{
    fReverseKeyMap.fill(0);
    for (size_t k = 0; k < 128; ++k)
    {
        const cRZMasterMapEntry* mapped = entry(fKeyMap[k]);
        if (mapped != nullptr && mapped->fInternalNote < 128)
            fReverseKeyMap[mapped->fInternalNote] = static_cast<uint8_t>(k);
    }
    fReverseValid = true;
}

bool cRZMidiFilterEdrummingandCustomMapping::mapNoteEvent(PlugWrap::cMidiEvent* event)
{
    PlugWrap::cMidiEvent& e = *event;
    if (fNoProcessing)
        return true;
    // Key-map parameters clear the flag, addPad does not, so the master map should be complete
    // before the first reverse call.
    if (!fReverseValid)
        rebuildReverse();
    // Clearing the low four bits puts the event on channel 1, whichever channel the user's kit
    // sent on.
    e.fStatus &= 0xF0;
    const int32_t kind = e.fStatus;
    if (kind == 0xB0)
    {
        const int32_t x = e.fData2;
        int32_t controller = -1;
        if (e.fData1 == 4)
        {
            const cRZVelocityCurve& curve = fCurves[kHihatCurve];
            controller = fPedalController1;
            e.fData2 = static_cast<uint8_t>(curve.inverse(curve.fReverse ? 127 - x : x, 127));
        }
        else if (e.fData1 >= 16 && e.fData1 <= 18)
        {
            const cPositionSource& p = fPositions[e.fData1 - 16u];
            controller = p.fController;
            // Solves the scaling in filterEvent for its input: with 0.25 and 0.75, 65 gives 0.5 *
            // 1.5 + 63.5 + 0.5 = 64.75, so 64 again. The mirroring follows last because
            // filterEvent does it first.
            const float y = std::floor((p.fHigh - p.fLow) * (static_cast<float>(x) - 63.5f) +
                                       63.5f * (p.fLow + p.fHigh) + 0.5f);
            const int32_t value = boundedInt(y, 0, 127, 0);
            e.fData2 = static_cast<uint8_t>(p.fReverse ? 127 - value : value);
        }
        // A controller number that is no MIDI controller cannot be written back.
        if (controller < 0 || controller > 127)
            return false;
        e.fData1 = static_cast<uint8_t>(controller);
        return true;
    }
    if (kind != 0x80 && kind != 0x90)
        return true;
    if (kind == 0x90 && e.fData2 == 0)
        e.fStatus = 0x80;
    if (e.fData1 > 127)
        return false;
    const int32_t k = fReverseKeyMap[e.fData1];
    // Also ensures that the entry fetched below is not null: rebuildReverse stores a key only when
    // its entry exists.
    if (k == 0 || fKeyMap[static_cast<size_t>(k)] == 0)
        return false;
    e.fData1 = static_cast<uint8_t>(k);
    if (e.fStatus != 0x90)
        return true;
    const cRZMasterMapEntry* mapped = entry(fKeyMap[static_cast<size_t>(k)]);
    int32_t v = e.fData2;
    const float t = mapped->fVelocityModifier;
    // At 0 and 1 the forward step gave every stroke the same velocity, so nothing can be recovered
    // and the formulas below would divide by zero. In between they undo it: 96 at 0.75 gives -31 *
    // 0.5 / 0.25 + 126.5 = 64.5, hence 65.
    if (t == 0.0f)
        v = 1;
    else if (t == 1.0f)
        v = 127;
    else if (t > 0.5f)
        v = 1 + boundedInt(std::floor(static_cast<float>(v - 127) * 0.5f / (1.0f - t) + 126.5f), 0, 126, v - 1);
    else if (t < 0.5f)
        v = 1 + boundedInt(std::floor(static_cast<float>(v - 1) * 0.5f / t + 0.5f), 0, 126, v - 1);
    if (mapped->fPad < kPads)
    {
        const cRZVelocityCurve& curve = fCurves[mapped->fPad];
        // The curve is undone before the mirroring, the opposite of filterEvent's order.
        v = 1 + curve.inverse(v - 1, 126);
        if (curve.fReverse)
            v = 128 - v;
    }
    if (!(fGlobalLow == 0.0f && fGlobalHigh == 1.0f))
    {
        // Equal limits have no inverse, so the velocity is only compared with the limit and
        // becomes 1 or 127. Otherwise the range is stretched back: with 0.25 and 0.75, 96 gives
        // (95 - 63) / 0.5 + 63.5 = 127.5, clamped to 126, so 127.
        if (fGlobalHigh == fGlobalLow)
            v = fGlobalLow > static_cast<float>(v - 1) / 126.0f ? 1 : 127;
        else
            v = 1 + boundedInt(std::floor((static_cast<float>(v - 1) - 63.0f * (fGlobalLow + fGlobalHigh)) /
                                              (fGlobalHigh - fGlobalLow) +
                                          63.5f),
                               0, 126, v - 1);
    }
    e.fData2 = velocityByte(v);
    return true;
}

// Filters with applyPost off, so position scaling and final hi-hat notes are not applied here.
// Events are expected in order of their offset, and dropped ones leave no gap in the result.
void cRZMidiFilterEdrummingandCustomMapping::processEvents(int32_t frames, std::vector<PlugWrap::cMidiEvent>& events,
                                                           bool reverse)
{
    beginBlock(frames);
    std::vector<PlugWrap::cMidiEvent> out;
    out.reserve(events.size());
    if (reverse)
    {
        for (PlugWrap::cMidiEvent e : events)
            if (mapNoteEvent(&e))
                out.push_back(e);
    }
    else
    {
        // A synthesised note-off goes after every event of its note's time.
        std::vector<PlugWrap::cMidiEvent> noteOffs;
        int32_t noteOffTime = 0;
        for (PlugWrap::cMidiEvent e : events)
        {
            // A new offset releases the waiting note-offs first. With a choke and a snare both at
            // 10 and a kick at 11, the output is choke, snare, the note-off at 11, then the kick.
            // The check comes before filtering, so a dropped event also triggers it.
            if (!noteOffs.empty() && e.fSampleOffset != noteOffTime)
            {
                out.insert(out.end(), noteOffs.begin(), noteOffs.end());
                noteOffs.clear();
            }
            bool addNoteOff = false;
            if (!filterEvent(&e, &addNoteOff, false))
                continue;
            out.push_back(e);
            if (addNoteOff)
            {
                noteOffTime = e.fSampleOffset;
                // Built after filterEvent has rewritten the event, so it carries the mapped note
                // and ends the right one.
                noteOffs.push_back({e.fSampleOffset + 1, 0x8F, e.fData1, e.fData2, e.fReserved});
            }
        }
        // Note-offs from the block's last event time have no later event to release them.
        out.insert(out.end(), noteOffs.begin(), noteOffs.end());
    }
    events.swap(out);
    endBlock();
}

// New entries start with a neutral modifier and choking off. The casts keep the low byte only: a
// note of -1 becomes 255, which filterEvent and rebuildReverse treat as no note.
void cRZMidiFilterEdrummingandCustomMapping::addPad(int32_t note, int32_t pad, int32_t choke)
{
    fMasterMap.push_back({0.5f, static_cast<uint8_t>(note), static_cast<uint8_t>(pad), static_cast<uint8_t>(choke), 0});
}

int32_t cRZMidiFilterEdrummingandCustomMapping::popOutputEvents(uint8_t (*out)[8], int32_t n)
{
    return fWindow->popOutputEvents(out, n);
}

// Matches the exact spelling, including case. Several names share a pad and thus its curve, such
// as KPS_Ride and KPS_Ride1 on 11; results stay below kPads.
int32_t cRZMidiFilterEdrummingandCustomMapping::padIndex(const char* name) noexcept
{
    static const struct
    {
        const char* name;
        int32_t pad;
    } slots[] = {{"KPS_Kick", 0},  {"KPS_Snare", 1}, {"KPS_Hihat", 2}, {"KPS_None", 2},   {"KPS_Xtra", 3},
                 {"KPS_Flex1", 3}, {"KPS_Tom1", 4},  {"KPS_Tom2", 5},  {"KPS_Tom3", 6},   {"KPS_Tom4", 7},
                 {"KPS_Cym1", 8},  {"KPS_Cym2", 9},  {"KPS_Cym3", 10}, {"KPS_Ride", 11},  {"KPS_Ride1", 11},
                 {"KPS_Flex2", 12}, {"KPS_Flex3", 13}, {"KPS_Cym4", 14}, {"KPS_Cym5", 15}, {"KPS_Cym6", 16},
                 {"KPS_Ride2", 17}};
    for (const auto& slot : slots)
        if (std::strcmp(slot.name, name) == 0)
            return slot.pad;
    return -1;
}

bool cRZMidiFilterEdrummingandCustomMapping::loadMapTable(const cCSVTable& table)
{
    const auto& rows = table.rows;
    if (rows.size() < 3)
        return true;
    // Looks a column up by its heading, so the table's columns may stand in any order. A missing
    // column gives -1, which cell below reads as empty text, as it does a row that is too short.
    const auto column = [&rows](const char* name)
    {
        for (size_t c = 0; c < rows[0].size(); ++c)
            if (std::strcmp(rows[0][c].data(), name) == 0)
                return static_cast<int64_t>(c);
        return int64_t{-1};
    };
    const int64_t noteColumn = column("MasterMapNoteNr");
    const int64_t slotColumn = column("KitPieceSlot");
    const int64_t chokeColumn = column("ChokeNoteNr");
    // Entries are appended, so rows[r] becomes entry r - 2 only if the map was empty; loading a
    // second table shifts its rows past the fixed numbers in setParam.
    for (size_t r = 2; r < rows.size(); ++r)
    {
        const auto& row = rows[r];
        const auto cell = [&row](int64_t c) -> const char*
        { return (c < 0 || static_cast<size_t>(c) >= row.size()) ? "" : row[static_cast<size_t>(c)].data(); };
        const int32_t pad = padIndex(cell(slotColumn));
        if (pad < 0)
            return false;
        addPad(cellInteger(cell(noteColumn)), pad, cellInteger(cell(chokeColumn)));
    }
    return true;
}

pRZMidiFilterEdrummingandCustomMapping::pRZMidiFilterEdrummingandCustomMapping(const Model::pStore& store,
                                                                               const std::string& prefix)
    : fFilter(new cRZMidiFilterEdrummingandCustomMapping(store, prefix))
{
}

// The holder cannot be copied, so the filter has one owner and is deleted once.
pRZMidiFilterEdrummingandCustomMapping::~pRZMidiFilterEdrummingandCustomMapping() { delete fFilter; }
