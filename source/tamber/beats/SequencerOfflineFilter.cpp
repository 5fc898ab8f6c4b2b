#include "tamber/beats/SequencerOfflineFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "tamber/beats/GUISequencerData.h"
#include "tamber/beats/TamberMIDIUtils.h"
#include "utilities/SaturatingCast.h"
#include "utilities/Trace.h"

namespace
{

enum eSetting : int32_t
{
    kEnable, kBaseTime, kVelocityEnable, kVelocityMin, kVelocityMax, kVelocityIntensity,
    kHumanizeVelEnable, kHumanizeVel, kHumanizeVelSeed, kHumanizePosEnable, kHumanizePos, kHumanizePosSeed,
    kQuantizeEnable, kQuantizeAmount, kSwingEnable, kSwingAmount, kFilterByVelEnable, kFilterByVelLow,
    kFilterByVelHigh, kAccentuateEnable, kAccentuateSmall, kAccentuateMedium, kSpeed, kTimeWrapEnable,
    kTimeWrapFine, kTimeWrap, kBarCount, kMixerEnable,
    kMixerCyAmt, kMixerRiAmt, kMixerToAmt, kMixerHiAmt, kMixerSnAmt, kMixerKiAmt,
    kMixerCyTrans, kMixerRiTrans, kMixerToTrans, kMixerHiTrans, kMixerSnTrans, kMixerKiTrans,
    kGridClearKi, kGridClearSn, kGridClearRi, kGridClearHi,
    kGridInsertKick, kGridInsertSnare, kGridInsertSideStick, kGridInsertClosedHH, kGridInsertOpenHH, kGridInsertRide,
};
static_assert(kGridInsertRide + 1 == kSequencerFilterSettingCount);

// Drum classes of getDrumTypeFromNote, in the order of the mixer's settings.
enum eDrumClass : int32_t
{
    kCy, kRi, kTo, kHi, kSn, kKi,
};

constexpr int32_t kGridInsertStep = 480;       // a sixteenth note at 1920 ticks per quarter
constexpr int32_t kGridInsertNoteLength = 476;
constexpr int32_t kMaxGridInsertSteps = 256 * 16; // 256 bars of sixteen steps
constexpr float kMaxBars = 256.0f;
constexpr size_t kMaxPatternEvents = 8192; // copies and inserts stop here (logged); patterns hold thousands at most
constexpr int32_t kLoopPointWindow = 160;
constexpr int32_t kMinNoteTicks = 60; // a 128th note: what a note the moves would turn inside out keeps

struct cGridInsert
{
    int32_t setting;
    uint8_t note;
    uint8_t value;
};
constexpr cGridInsert kGridInserts[] = {
    {kGridInsertKick, 36, 60},     {kGridInsertSnare, 38, 100}, {kGridInsertSideStick, 42, 80},
    {kGridInsertClosedHH, 49, 40}, {kGridInsertOpenHH, 54, 30}, {kGridInsertRide, 60, 50},
};

bool on(float value)
{
    return value != 0.0f; // NaN counts as on
}

/** The values computed once at the start of the pass. */
struct cDerived
{
    int32_t entryLength = 0; // L
    int32_t newLength = 0;   // N
    float speed = 1.0f;      // S
    float swing = 0.5f;      // W
    float quantise = 0.0f;   // Q
    float timeShift = 0.0f;  // T, in grid steps
    float humanisePos = 0.0f;
    float humaniseVel = 0.0f;
    int32_t beatStep = 960;  // A
    int32_t gridStep = 480;  // B
    bool velocityRange = false;
    int32_t filterLow = 1;
    int32_t filterHigh = 127;
    bool accents = false;
    bool mixer = false;
    int32_t mixerTrans[6] = {};
    int32_t barLength = 0;
};

cDerived deriveValues(float length, const tSequencerFilterValues& s, int32_t numerator, int32_t denominator)
{
    cDerived d;
    d.entryLength = truncatedInt32(length);
    d.speed = s[kSpeed] < 0.5f ? s[kSpeed] + 0.5f : 2.0f * s[kSpeed];
    d.newLength = d.speed == 1.0f ? d.entryLength : truncatedInt32(static_cast<float>(d.entryLength) * d.speed + 0.5f);
    if (on(s[kSwingEnable]))
    {
        const float x = 2.0f * (s[kSwingAmount] - 0.5f);
        d.swing = 0.5f * std::fabs(x) * x + 0.5f;
    }
    d.quantise = on(s[kQuantizeEnable]) ? s[kQuantizeAmount] : 0.0f;
    if (on(s[kTimeWrapEnable]))
    {
        const float f = 2.0f * (s[kTimeWrapFine] - 0.5f);
        d.timeShift = std::floor(32.0f * s[kTimeWrap] - 15.5f) + 0.5f * std::fabs(f) * f;
    }
    d.humanisePos = on(s[kHumanizePosEnable]) ? s[kHumanizePos] * s[kHumanizePos] : 0.0f;
    if (on(s[kHumanizeVelEnable]))
    {
        const float squared = s[kHumanizeVel] * s[kHumanizeVel];
        d.humaniseVel = squared * squared;
    }
    // Steps of at least one tick, so no quantise or swing divides by zero.
    const float baseTime = std::isnan(s[kBaseTime]) ? kSequencerFilterSettings[kBaseTime].defaultValue
                                                    : std::clamp(s[kBaseTime], 1.0f, 15360.0f);
    d.beatStep = std::max(1, static_cast<int32_t>(30720.0f / (2.0f * baseTime)));
    d.gridStep = std::max(1, static_cast<int32_t>(30720.0f / (4.0f * baseTime)));
    d.velocityRange = on(s[kVelocityEnable]) && (s[kVelocityMax] != 1.0f || s[kVelocityMin] != 0.0f);
    if (on(s[kFilterByVelEnable]))
    {
        d.filterLow = saturatedInt32(int64_t{truncatedInt32(s[kFilterByVelLow] * 126.0f + 0.5f)} + 1);
        d.filterHigh = saturatedInt32(int64_t{truncatedInt32(s[kFilterByVelHigh] * 126.0f + 0.5f)} + 1);
    }
    d.accents = on(s[kAccentuateEnable]) && (s[kAccentuateSmall] != 0.5f || s[kAccentuateMedium] != 0.5f);
    bool mixerChanges = false;
    for (int32_t c = 0; c < 6; ++c)
    {
        d.mixerTrans[c] = truncatedInt32(s[kMixerCyTrans + c]);
        mixerChanges = mixerChanges || s[kMixerCyAmt + c] != 0.5f || d.mixerTrans[c] != 0;
    }
    d.mixer = on(s[kMixerEnable]) && mixerChanges;
    const double safeDenominator = denominator; // 0 gives an infinite bar: no bar count
    d.barLength = truncatedInt32((numerator * 4.0 / safeDenominator) * 1920.0);
    return d;
}

/** A velocity computed in floats, held in 1..127; a NaN keeps the old value. */
uint8_t heldVelocity(float value, uint8_t old)
{
    if (std::isnan(value))
        return old;
    return static_cast<uint8_t>(std::clamp(value, 1.0f, 127.0f));
}

/** value (a velocity curve position 0..1, 0.5 neutral) applied to a velocity: the pass's intensity and mixer curve. */
uint8_t curvedVelocity(float amount, uint8_t v)
{
    const float twice = 2.0f * static_cast<float>(v);
    const float curved = amount <= 0.5f ? (twice - 2.0f) * amount : 126.0f - (254.0f - twice) * (1.0f - amount);
    return heldVelocity(std::floor(curved + 0.5f) + 1.0f, v);
}

int32_t timeOf(int64_t t)
{
    return saturatedInt32(t);
}

int32_t quantised(int32_t t, int32_t noteOffKind, const cDerived& d)
{
    const int32_t rounded = truncatedInt32(static_cast<float>(t) / static_cast<float>(d.gridStep) + 0.5f);
    const int64_t distance = int64_t{rounded} * d.gridStep - t;
    const int32_t shift = truncatedInt32(static_cast<float>(distance) * d.quantise);
    if (shift == 0)
        return t;
    return timeOf(int64_t{t} + shift - (noteOffKind ? 1 : 0));
}

int32_t swung(int32_t t, const cDerived& d)
{
    const float p = static_cast<float>(t % d.beatStep) / static_cast<float>(d.beatStep);
    const float x = 2.0f * p - 1.0f;
    const float bump = std::fabs(x) < 1.0f ? (std::cos(std::numbers::pi_v<float> * x) + 1.0f) / 2.0f : 0.0f;
    float moved = std::min(p + bump * (d.swing - 0.5f), 1.0f);
    if (moved < 0.0f)
        moved = 0.0f;
    return truncatedInt32((static_cast<float>(t / d.beatStep) + moved) * static_cast<float>(d.beatStep));
}

bool passesVelocityFilter(int32_t v, const cDerived& d)
{
    if (d.filterLow <= d.filterHigh)
        return d.filterLow <= v && v <= d.filterHigh;
    return v >= d.filterLow || v <= d.filterHigh;
}

float accentShape(float r, float edge, float half, float end)
{
    if (r < edge)
        return 1.0f - r / edge;
    if (r < half)
        return 0.0f;
    if (r < end)
        return (r - end) / edge + 1.0f;
    return 1.0f;
}

uint8_t accented(int32_t t, uint8_t v, const tSequencerFilterValues& s, const cDerived& d)
{
    const float pos = static_cast<float>(t) / static_cast<float>(d.beatStep);
    float a = 0.0f;
    if (s[kAccentuateSmall] != 0.5f)
    {
        const float r = (pos - 0.05f) - std::floor(pos - 0.05f);
        a = (1.0f - 2.0f * accentShape(r, 0.4f, 0.5f, 0.9f)) * (2.0f * s[kAccentuateSmall] - 1.0f);
    }
    if (s[kAccentuateMedium] != 0.5f)
    {
        const float r = (pos * 0.5f - 0.025f) - std::floor(pos * 0.5f - 0.025f);
        a += (1.0f - 2.0f * accentShape(r, 0.45f, 0.5f, 0.95f)) * (2.0f * s[kAccentuateMedium] - 1.0f);
    }
    return heldVelocity(std::floor(a * -64.0f + static_cast<float>(v) + 0.5f), v);
}

uint8_t substitutedNote(int32_t drumClass, uint8_t note, const cDerived& d)
{
    const int32_t trans = d.mixerTrans[drumClass];
    switch (drumClass)
    {
    case kRi:
    {
        static constexpr uint8_t kLow[] = {60, 62, 61, 49, 51, 50, 52};
        static constexpr uint8_t kHigh[] = {54, 55, 56, 57};
        if (trans >= 1 && trans <= 7)
            return note == 63 ? note : kLow[trans - 1];
        if (trans >= 8 && trans <= 11)
            return note == 63 ? uint8_t{48} : kHigh[trans - 8];
        if (trans == 12)
            return note == 63 ? note : uint8_t{48};
        return note;
    }
    case kTo:
        if (trans == 2 && note % 2 == 1)
            return static_cast<uint8_t>(note + 1); // 65, 67, 69, 71 up
        if (trans == 1 && note % 2 == 0)
            return static_cast<uint8_t>(note - 1); // 66, 68, 70, 72 down
        return note;
    case kHi:
    {
        static constexpr uint8_t kEvery[] = {49, 51, 50, 52, 54, 55, 56, 57, 48, 60, 62, 61};
        switch (trans)
        {
        case 1: return note >= 54 && note <= 56 ? static_cast<uint8_t>(note + 1) : note;
        case 2: return note == 54 ? uint8_t{56} : (note == 55 || note == 56) ? uint8_t{57} : note;
        case 3: return note >= 55 && note <= 57 ? static_cast<uint8_t>(note - 1) : note;
        case 4: return (note == 55 || note == 56) ? uint8_t{54} : note == 57 ? uint8_t{55} : note;
        case 5: return note == 52 ? uint8_t{51} : note == 50 ? uint8_t{49} : note;
        case 6: return note == 51 ? uint8_t{52} : note == 49 ? uint8_t{50} : note;
        case 7: return note >= 54 && note <= 57 ? uint8_t{58} : uint8_t{53};
        default: return trans >= 8 && trans <= 19 ? kEvery[trans - 8] : note;
        }
    }
    case kSn:
    {
        static constexpr uint8_t kSnare[] = {38, 37, 42, 43, 41, 44};
        return trans >= 1 && trans <= 6 ? kSnare[trans - 1] : note;
    }
    default:
        return note;
    }
}

bool isNoteKind(uint8_t status)
{
    const int kind = status & 0xF0;
    return kind == 0x80 || kind == 0x90;
}

void clearGrid(cRZGUISequencerData& work, const tSequencerFilterValues& s)
{
    bool clear[6] = {};
    clear[kKi] = on(s[kGridClearKi]);
    clear[kSn] = on(s[kGridClearSn]);
    clear[kRi] = on(s[kGridClearRi]);
    clear[kHi] = on(s[kGridClearHi]);
    if (!clear[kKi] && !clear[kSn] && !clear[kRi] && !clear[kHi])
        return;
    int32_t i = 0;
    while (i < work.eventCount())
    {
        const PlugWrap::cMidiEvent& e = work.events[static_cast<size_t>(i)];
        if (isNoteKind(e.fStatus) && clear[getDrumTypeFromNote(e.fData1)])
            work.DeleteEvent(i); // the next event now sits at i
        else
            ++i;
    }
}

/** Inserts the grid's notes (each pair where its step falls; the list is put in order at the end). */
void insertGrid(cRZGUISequencerData& work, const tSequencerFilterValues& s, const cDerived& d)
{
    int32_t masks[6];
    bool any = false;
    for (int32_t m = 0; m < 6; ++m)
    {
        masks[m] = truncatedInt32(s[kGridInserts[m].setting]);
        any = any || masks[m] != 0;
    }
    if (!any || d.newLength <= -kGridInsertStep)
        return;
    for (int32_t step = 0;; ++step)
    {
        const int64_t t = int64_t{step} * kGridInsertStep;
        if (step >= kMaxGridInsertSteps || work.events.size() >= kMaxPatternEvents)
        {
            trace("FilterAndUpdate: grid insert stopped at %d steps and %zu events", step, work.events.size());
            break;
        }
        const int32_t bit = step % 16;
        for (int32_t m = 0; m < 6; ++m)
        {
            if ((masks[m] >> bit & 1) == 0)
                continue;
            work.InsertEvent(timeOf(t), 0x9F, kGridInserts[m].note, kGridInserts[m].value);
            work.InsertEvent(timeOf(t + kGridInsertNoteLength), 0x8F, kGridInserts[m].note, kGridInserts[m].value);
        }
        if (t >= d.newLength) // the first step not below the length is the last visited
            break;
    }
}

/** The time of the nearest note-on of off's channel and note before position i, or INT32_MIN. */
int32_t noteOnTimeBefore(const cRZGUISequencerData& work, int32_t i, const PlugWrap::cMidiEvent& off)
{
    for (int32_t j = i - 1; j >= 0; --j)
    {
        const PlugWrap::cMidiEvent& e = work.events[static_cast<size_t>(j)];
        if (e.fStatus == (0x90 | (off.fStatus & 0x0F)) && e.fData1 == off.fData1)
            return e.fSampleOffset;
    }
    return INT32_MIN;
}

bool isNoteOn(const PlugWrap::cMidiEvent& e)
{
    return (e.fStatus & 0xF0) == 0x90;
}

/** Quantise, then swing: the two moves on the beat grid, applied to an event's time before anything else. */
int32_t timeOnGrid(int32_t t, bool noteOff, const cDerived& d)
{
    if (d.quantise != 0.0f)
        t = quantised(t, noteOff, d);
    if (d.swing != 0.5f)
        t = swung(t, d);
    return t;
}

/** Velocity filter, range, accents and intensity of the note-on e at time t; false when the filter removed it
    (with its note-off) from position i. */
bool shapeVelocity(cRZGUISequencerData& work, int32_t i, PlugWrap::cMidiEvent& e, int32_t t,
                   const tSequencerFilterValues& s, const cDerived& d)
{
    if (!passesVelocityFilter(e.fData2, d))
    {
        work.DeleteEvent(i); // takes its note-off
        return false;
    }
    if (d.velocityRange)
    {
        const float range = s[kVelocityMax] - s[kVelocityMin];
        const float mid = (s[kVelocityMin] + s[kVelocityMax]) * 63.0f;
        e.fData2 = heldVelocity(std::floor((static_cast<float>(e.fData2) - 1.0f - 63.0f) * range + mid + 0.5f) + 1.0f,
                                e.fData2);
    }
    if (d.accents)
        e.fData2 = accented(t, e.fData2, s, d);
    if (s[kVelocityIntensity] != 0.5f)
        e.fData2 = curvedVelocity(s[kVelocityIntensity], e.fData2);
    return true;
}

/** The mixer on the note e at position i (time t so far): the class's level (false when a level of 0 removed it),
    the kick's second note, the class's substitution. i follows e when the second note goes in before it. */
bool mixNote(cRZGUISequencerData& work, int32_t& i, PlugWrap::cMidiEvent& e, int32_t t,
             const tSequencerFilterValues& s, const cDerived& d)
{
    const int32_t drumClass = getDrumTypeFromNote(e.fData1);
    const float amount = s[kMixerCyAmt + drumClass];
    if (amount == 0.0f)
    {
        // The list still holds the event's own note, so its note-off is found whatever the substitution. A muted
        // kick gets no second note: its note-off goes with it and is never visited, so no second note could end.
        work.DeleteEvent(i);
        return false;
    }
    if (drumClass == kKi && d.mixerTrans[kKi] != 0)
    {
        // The second note goes in beside this one; what this event has become so far is kept first.
        e.fSampleOffset = t;
        work.events[static_cast<size_t>(i)] = e;
        const uint8_t note = d.mixerTrans[kKi] == 1 ? 65 : 47;
        if (work.InsertEvent(t, e.fStatus, note, e.fData2) <= i)
            ++i;
    }
    e.fData1 = substitutedNote(drumClass, e.fData1, d);
    e.fData2 = curvedVelocity(amount, e.fData2);
    return true;
}

/** The time shift, wrapped into the entry length, then the speed. */
int32_t shiftedAndSped(int32_t t, const cDerived& d)
{
    if (d.timeShift != 0.0f && d.entryLength > 0)
    {
        const float length = static_cast<float>(d.entryLength);
        const float q = (static_cast<float>(t) + d.timeShift * static_cast<float>(d.gridStep)) / length;
        t = truncatedInt32((q - std::floor(q)) * length);
    }
    if (d.speed != 1.0f)
        t = truncatedInt32(static_cast<float>(t) * d.speed + 0.5f);
    return t;
}

/** Every event in list order through the per-event stages: grid moves, velocity, mixer, shift and speed, then
    the new length as the latest time. Removals and insertions shift the positions as they happen; the list is
    left in the order of its positions, not re-sorted. */
void transformEvents(cRZGUISequencerData& work, const tSequencerFilterValues& s, const cDerived& d)
{
    int32_t i = 0;
    while (i < work.eventCount())
    {
        PlugWrap::cMidiEvent e = work.events[static_cast<size_t>(i)];
        const bool noteOff = (e.fStatus & 0xF0) == 0x80;
        int32_t t = timeOnGrid(e.fSampleOffset, noteOff, d);
        if (isNoteOn(e) && !shapeVelocity(work, i, e, t, s, d))
            continue; // the next event now sits at i
        if (d.mixer && isNoteKind(e.fStatus) && !mixNote(work, i, e, t, s, d))
            continue;
        e.fSampleOffset = std::min(shiftedAndSped(t, d), d.newLength);
        // A short note's note-off may quantise to the tick before the grid point its note-on moved onto: it is
        // held at its note-on's time, so the note still ends.
        if (noteOff && d.quantise != 0.0f && d.timeShift == 0.0f)
            e.fSampleOffset = std::max(e.fSampleOffset, noteOnTimeBefore(work, i, e));
        work.events[static_cast<size_t>(i)] = e;
        ++i;
    }
}

/** True when the moves may have put duplicates on one tick: heavy swing, shift, quantise, humanise, speed or
    bar count. */
bool mayMakeDoubles(const tSequencerFilterValues& s, const cDerived& d)
{
    return d.swing > 0.818f || d.swing < 0.182f || d.timeShift != 0.0f || d.quantise != 0.0f ||
           d.humanisePos != 0.0f || d.speed != 1.0f || s[kBarCount] != 0.0f;
}

/** Copies events by offset wherever the copy lands before end; false once the pattern is full. */
bool copyEvents(cRZGUISequencerData& work, const std::vector<PlugWrap::cMidiEvent>& covered, int64_t offset,
                int64_t end)
{
    for (const PlugWrap::cMidiEvent& e : covered)
    {
        const int64_t t = e.fSampleOffset + offset;
        if (t >= end)
            continue;
        if (work.events.size() >= kMaxPatternEvents)
            return false;
        work.InsertEvent(timeOf(t), e.fStatus, e.fData1, e.fData2);
    }
    return true;
}

int32_t earliestTime(const std::vector<PlugWrap::cMidiEvent>& events)
{
    int32_t earliest = INT32_MAX;
    for (const PlugWrap::cMidiEvent& e : events)
        earliest = std::min(earliest, e.fSampleOffset);
    return earliest;
}

void endHangingNotes(cRZGUISequencerData& work, int32_t newLength)
{
    std::vector<int32_t> counts(16 * 128, 0);
    for (const PlugWrap::cMidiEvent& e : work.events)
    {
        const size_t key = static_cast<size_t>((e.fStatus & 0x0F) * 128 + (e.fData1 & 0x7F));
        if ((e.fStatus & 0xF0) == 0x90)
            ++counts[key];
        else if ((e.fStatus & 0xF0) == 0x80)
            --counts[key];
    }
    for (int32_t channel = 0; channel < 16; ++channel)
        for (int32_t note = 0; note < 128; ++note)
            if (counts[static_cast<size_t>(channel * 128 + note)] > 0)
                work.InsertEvent(newLength, static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(note), 64);
}

void removeLoopPointDoubles(cRZGUISequencerData& work, int32_t newLength)
{
    for (int32_t j = work.eventCount() - 1; j > 0; --j)
    {
        const PlugWrap::cMidiEvent e = work.events[static_cast<size_t>(j)];
        const int64_t distance = int64_t{newLength} - e.fSampleOffset;
        if (distance > kLoopPointWindow)
            break;
        if ((e.fStatus & 0xF0) != 0x90)
            continue;
        const int64_t startLimit = kLoopPointWindow - distance;
        bool startsAgain = false;
        for (int32_t k = 0; k < work.eventCount() && work.events[static_cast<size_t>(k)].fSampleOffset <= startLimit; ++k)
        {
            const PlugWrap::cMidiEvent& start = work.events[static_cast<size_t>(k)];
            if (k != j && (start.fStatus & 0xF0) == 0x90 && start.fData1 == e.fData1)
                startsAgain = true;
        }
        if (startsAgain)
            work.DeleteEvent(j);
    }
}

/** A pattern shorter than one bar repeated to fill it (each event present now copied by whole pattern lengths
    while it stays inside the bar); false once the pattern is full. */
bool repeatIntoOneBar(cRZGUISequencerData& work, int32_t newLength, int32_t barLength)
{
    const int32_t repeats = barLength / newLength;
    const std::vector<PlugWrap::cMidiEvent> present = work.events;
    bool room = true;
    for (const PlugWrap::cMidiEvent& e : present)
        for (int32_t k = 1; k <= repeats && room && int64_t{e.fSampleOffset} + int64_t{k} * newLength < barLength; ++k)
            room = copyEvents(work, {e}, int64_t{k} * newLength, barLength);
    return room;
}

/** The bar count: the whole bars of the pattern (or the one bar it was repeated into) copied until the new
    length, bars x bar length; then the notes still on are ended there and loop-point doubles go. */
void applyBarCount(cRZGUISequencerData& work, int32_t& newLength, float barCount, int32_t barLength)
{
    if (barCount == 0.0f || newLength < 31 || barLength <= 0)
        return;
    float bars = barCount * 32.0f;
    if (!(bars > 0.0f))
    {
        trace("FilterAndUpdate: bar count %g skipped", static_cast<double>(barCount));
        return;
    }
    if (bars > kMaxBars)
    {
        trace("FilterAndUpdate: bar count %g held at %g bars", static_cast<double>(barCount), double{kMaxBars});
        bars = kMaxBars;
    }
    const int64_t whole = int64_t{newLength} / barLength * barLength;
    int64_t section = 0;
    std::vector<PlugWrap::cMidiEvent> covered;
    bool room = true;
    if (whole == 0)
    {
        room = repeatIntoOneBar(work, newLength, barLength);
        section = barLength;
        covered = work.events;
    }
    else
    {
        section = whole <= static_cast<double>(bars) * barLength ? whole : int64_t{static_cast<int32_t>(bars)} * barLength;
        for (const PlugWrap::cMidiEvent& e : work.events)
            if (e.fSampleOffset < section)
                covered.push_back(e);
    }
    const float stretched = static_cast<float>(barLength) * bars;
    newLength = truncatedInt32(stretched);
    if (newLength == INT32_MAX)
        trace("FilterAndUpdate: bar count length held at %d ticks", newLength);
    const int64_t copies = static_cast<int64_t>(static_cast<float>(section / barLength) * bars);
    const int64_t earliest = earliestTime(covered);
    for (int64_t k = 1; k < copies && room && section > 0 && earliest + k * section < newLength; ++k)
        room = copyEvents(work, covered, k * section, newLength);
    if (!room)
        trace("FilterAndUpdate: bar count stopped at %zu events", work.events.size());
    endHangingNotes(work, newLength);
    removeLoopPointDoubles(work, newLength);
}

/** Moves note-ons (and their note-offs) by the seeded hash, held inside the pattern. */
void humanisePositions(cRZGUISequencerData& work, int32_t seed, float amount, int32_t newLength)
{
    auto moveTo = [&](size_t index, int64_t time) {
        work.events[index].fSampleOffset =
            static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(time, int64_t{newLength} - 1), 0));
    };
    for (size_t i = 0; i < work.events.size(); ++i)
    {
        const PlugWrap::cMidiEvent e = work.events[i];
        if ((e.fStatus & 0xF0) != 0x90)
            continue;
        const uint32_t a0 = static_cast<uint32_t>(e.fSampleOffset) + static_cast<uint32_t>(seed);
        const uint32_t h1 = sequencerHash(a0);
        const uint32_t a = a0 + h1;
        const uint32_t h2 = sequencerHash(a + 723463u);
        const uint32_t h3 = sequencerHash(a + 178237u);
        const int32_t shift = truncatedInt32(sequencerHashUnit(h3) * sequencerHashUnit(h1) * sequencerHashUnit(h2) *
                                             amount * 480.0f);
        if (shift == 0)
            continue;
        moveTo(i, int64_t{e.fSampleOffset} + shift);
        for (size_t j = i + 1; j < work.events.size(); ++j)
        {
            const PlugWrap::cMidiEvent& off = work.events[j];
            if ((off.fStatus & 0xF0) == 0x80 && (off.fStatus & 0x0F) == (e.fStatus & 0x0F) && off.fData1 == e.fData1)
            {
                moveTo(j, int64_t{off.fSampleOffset} + shift);
                break;
            }
        }
    }
}

void humaniseVelocities(cRZGUISequencerData& work, int32_t seed, float amount)
{
    for (PlugWrap::cMidiEvent& e : work.events)
    {
        if ((e.fStatus & 0xF0) != 0x90)
            continue;
        const uint32_t h = sequencerHash(static_cast<uint32_t>(e.fSampleOffset) + static_cast<uint32_t>(seed));
        const int32_t shift = truncatedInt32(sequencerHashUnit(h) * amount * 126.0f);
        if (shift != 0)
            e.fData2 = static_cast<uint8_t>(std::clamp<int64_t>(int64_t{e.fData2} + shift, 1, 127));
    }
}

/** Velocity-0 note-ons become note-offs of value 64, so every later stage sees one kind of note end. */
void makeNoteOffsExplicit(cRZGUISequencerData& work)
{
    for (PlugWrap::cMidiEvent& e : work.events)
        if (isNoteOn(e) && e.fData2 == 0)
        {
            e.fStatus = static_cast<uint8_t>(0x80 | (e.fStatus & 0x0F));
            e.fData2 = 64;
        }
}

/**
 * The one place the pattern is put back in order, after every stage has moved its times: each note-on is paired
 * with the first later note-off of its channel and key in list order (the pairing the edits keep), and
 * - a note whose note-on lies at or past the new length goes, note-off and all, as does a note-off that ends
 *   no note; a note whose note-off lies past the length, or that no note-off ends, ends at the length;
 * - a note whose moves put its note-off at or before its note-on (heavy swing, a wrapped shift, a quantised
 *   short note, a humanised note held at the end) keeps kMinNoteTicks, so it is shortened, never reversed;
 * - other events past the length go, and no time is below 0;
 * then the list is sorted by time, and at one time by kind (program, controllers, note-off, note-on).
 */
void closeAndOrder(cRZGUISequencerData& work, int32_t newLength)
{
    const int32_t end = std::max(newLength, 0);
    std::vector<PlugWrap::cMidiEvent>& events = work.events;
    std::vector<bool> keep(events.size(), true);
    // Per channel and key, the note-ons (positions) not yet ended, earliest first.
    std::vector<std::vector<size_t>> open(16 * 128);
    std::vector<PlugWrap::cMidiEvent> closings;
    for (size_t i = 0; i < events.size(); ++i)
    {
        PlugWrap::cMidiEvent& e = events[i];
        e.fSampleOffset = std::max(e.fSampleOffset, 0);
        std::vector<size_t>& key = open[static_cast<size_t>((e.fStatus & 0x0F) * 128 + (e.fData1 & 0x7F))];
        if (isNoteOn(e) && e.fData2 > 0)
            key.push_back(i);
        else if (isNoteOffEvent(e))
        {
            if (key.empty())
            {
                keep[i] = false; // it ends no note
                continue;
            }
            const size_t on = key.front();
            key.erase(key.begin());
            const int32_t start = events[on].fSampleOffset;
            if (start >= end)
                keep[on] = keep[i] = false;
            else if (e.fSampleOffset <= start)
                e.fSampleOffset = static_cast<int32_t>(std::min<int64_t>(int64_t{start} + kMinNoteTicks, end));
            else
                e.fSampleOffset = std::min(e.fSampleOffset, end);
        }
        else if (e.fSampleOffset > end)
            keep[i] = false;
    }
    for (size_t slot = 0; slot < open.size(); ++slot)
        for (const size_t on : open[slot])
        {
            if (events[on].fSampleOffset >= end)
                keep[on] = false;
            else
                closings.push_back(PlugWrap::cMidiEvent{end, static_cast<uint8_t>(0x80 | (slot / 128)),
                                                        static_cast<uint8_t>(slot % 128), 64, 0});
        }
    size_t kept = 0;
    for (size_t i = 0; i < events.size(); ++i)
        if (keep[i])
            events[kept++] = events[i];
    events.resize(kept);
    events.insert(events.end(), closings.begin(), closings.end());
    std::stable_sort(events.begin(), events.end(), compareMidiPlayerEvents);
}

} // namespace

tSequencerFilterValues defaultSequencerFilterValues()
{
    tSequencerFilterValues values{};
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = kSequencerFilterSettings[i].defaultValue;
    return values;
}

int32_t findSequencerFilterSetting(const char* name)
{
    for (size_t i = 0; i < kSequencerFilterSettings.size(); ++i)
        if (std::strcmp(kSequencerFilterSettings[i].name, name) == 0)
            return static_cast<int32_t>(i);
    return -1;
}

uint32_t sequencerHash(uint32_t a) noexcept
{
    a = a * 4097u + 0x7ed55d16u;
    a = a ^ 0xc761c23cu ^ (a >> 19);
    a = (a * 33u + 0xe9f8cc1du) ^ (a * 16896u + 0xaccf6200u);
    a = a * 9u + 0xfd7046c5u;
    a = a ^ 0xb55a4f09u ^ (a >> 16);
    return a;
}

float sequencerHashUnit(uint32_t h) noexcept
{
    return 2.0f * static_cast<float>(h & 0x1FFFFFFFu) / 536870912.0f - 1.0f;
}

void FilterAndUpdate(float& length, std::vector<PlugWrap::cMidiEvent>& events, const tSequencerFilterValues& settings,
                     int32_t numerator, int32_t denominator)
{
    cTraceScope scope(gTraceFlag);
    scope.enter("void cRZGUISequencerData::ResizeEvents(int)");
    if (events.empty() || !on(settings[kEnable]))
        return;
    cRZGUISequencerData work;
    work.events = events;
    cDerived d = deriveValues(length, settings, numerator, denominator);
    work.length = d.entryLength;
    makeNoteOffsExplicit(work);
    clearGrid(work, settings);
    insertGrid(work, settings, d);
    if (gTraceFlag)
        trace("\nFilterAndUpdate Offline filter main loop");
    transformEvents(work, settings, d);
    if (mayMakeDoubles(settings, d))
        work.DeleteDoubles();
    if (gTraceFlag)
        trace("\nFilterAndUpdate OfflineTransform Bar Count");
    applyBarCount(work, d.newLength, settings[kBarCount], d.barLength);
    if (gTraceFlag)
        trace("\nFilterAndUpdate OfflineTransform Humanize");
    if (d.humaniseVel != 0.0f)
        humaniseVelocities(work, truncatedInt32(settings[kHumanizeVelSeed]), d.humaniseVel);
    if (d.humanisePos != 0.0f)
        humanisePositions(work, truncatedInt32(settings[kHumanizePosSeed]), d.humanisePos, d.newLength);
    closeAndOrder(work, d.newLength);
    events = std::move(work.events);
    length = static_cast<float>(d.newLength);
}
