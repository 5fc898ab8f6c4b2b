// The stack file parser and the multisample's layer, gain and slot choices.

#include "tamber/samples/AEStack.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "platform/dsp/ScalarDsp.h"
#include "tamber/samples/AESampleDataSupplier.h"
#include "utilities/Alerts.h"
#include "utilities/Exceptions.h"
#include "utilities/OrboThreads.h"
#include "utilities/RZTable.h"
#include "utilities/SaturatingCast.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{

// Places of a slot, gains of a stack and entries of a channel mask are all indexed 0 to 8, so a
// mask passed in must hold nine values.
constexpr int32_t kChannelPlaces = 9;
// Frames from the start that GetLoadState counts as a sample's head.
constexpr int32_t kHeadFrames = 32768;
// Time at which the first and last layer's envelope levels are read, in the unit of the file's
// point times.
constexpr float kEnvelopeSampleTime = 0.14f;
constexpr size_t kMaxCollectedAlerts = 64;

// Alerts of slots without any sample: collected while stacks are built, shown after the scan.
std::mutex gAlertMutex;
// Guarded by gAlertMutex, as stacks may be built on another thread than the one that shows the
// alerts.
std::vector<std::string> gCollectedAlerts;
// Turned off by a false return of showAlert; from then on messages are still traced but neither
// collected nor shown.
std::atomic<bool> gNoSampleAlertsOn{true};

float dbToGain(float db)
{
    // 0 dB gives exactly 1. A large enough level overflows to infinity, which readChannelGains
    // checks for.
    return std::exp(db * kDbToExponent);
}

// Matches pattern at the start of text as a scanf conversion does: a blank in the pattern matches any run of
// white space (none included), "%d" an optional sign and at least one digit after white space; what follows is
// not checked. True when the number was read; values beyond int32 saturate.
bool scanNumberAfter(const std::string& text, const char* pattern, int32_t& value)
{
    // Position in text; it moves on only over characters that matched. " --- Layer %d ---" takes 3
    // from "--- Layer 3 ---" and also from "---Layer3", since a blank may match nothing.
    size_t at = 0;
    for (const char* p = pattern; *p != '\0'; ++p)
    {
        if (*p == ' ')
        {
            while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
                ++at;
            continue;
        }
        if (p[0] == '%' && p[1] == 'd')
        {
            while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
                ++at;
            bool negative = false;
            if (at < text.size() && (text[at] == '+' || text[at] == '-'))
                negative = text[at++] == '-';
            if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
                return false;
            int64_t number = 0;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
            {
                // Capped at 2^32 after each digit, so number * 10 cannot overflow int64 however
                // long the digit run is, while the value stays past int32 for saturatedInt32 to
                // cut in either direction.
                number = std::min<int64_t>(number * 10 + (text[at] - '0'), int64_t{1} << 32);
                ++at;
            }
            number = negative ? -number : number;
            // Written on success only, so a default the caller put into value survives a mismatch.
            value = saturatedInt32(number);
            return true; // the rest of the pattern is not checked
        }
        if (at >= text.size() || text[at] != *p)
            return false;
        ++at;
    }
    // The pattern ended without a "%d", so there was no number to read.
    return false;
}

// The leading number of text (C locale) when one begins there after white space, as "%f" would assign it.
bool scanLeadingDouble(const std::string& text, double& value)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    // A look-ahead past one sign and one point: "-.5" is accepted by its 5, a lone "-" or "." is
    // not. value stays untouched on refusal, which keeps the caller's default.
    size_t digit = at;
    if (digit < text.size() && (text[digit] == '+' || text[digit] == '-'))
        ++digit;
    if (digit < text.size() && text[digit] == '.')
        ++digit;
    if (digit >= text.size())
        return false;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[digit])));
    // The letters i and n let "inf" and "nan" through to the parser, so callers must check the
    // range of what they get.
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != 'i' && c != 'n')
        return false;
    // Parsing starts at the sign, not at the character tested above, or "-3" would lose its minus.
    value = parseLeadingDoubleC(text.c_str() + at);
    return true;
}

std::string fileMessage(const std::string& name, const std::string& what)
{
    // Closes the parenthesis itself, so what must not bring one; fileCellMessage is the
    // counterpart for texts that do.
    return "Invalid stack file (" + name + ", " + what + ")";
}

std::string fileCellMessage(const std::string& name, const std::string& what)
{
    // Left open on purpose of the texts passed in, which end in ")", such as "missing AmpEnv
    // time)".
    return "Invalid stack file (" + name + ", " + what;
}

[[noreturn]] void fail(const std::string& message)
{
    throw xRZFormatException(message);
}

// A double cut to int16 as the file's curve field keeps it: truncated toward zero, then the low 16 bits.
int16_t curveToInt16(double curve)
{
    // Curves are kept in thousandths: 0.25 gives 250.5 and is stored as 250, and GetAmpEnvLevel
    // divides by 1000 again.
    const double scaled = curve * 1000.0 + 0.5;
    int64_t whole = 0;
    // A curve that is not finite is stored as 0. The clamp keeps the cast defined, since
    // converting a double outside int64 is not.
    if (std::isfinite(scaled))
        whole = static_cast<int64_t>(std::clamp(scaled, -9.0e18, 9.0e18));
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(whole) & 0xFFFFu));
}

int16_t cutToInt16(int32_t value)
{
    // Keeps the low 16 bits rather than saturating: 40000 becomes -25536.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu));
}

void collectNoSampleAlert(const std::string& name)
{
    const std::string text = "Error in stack (no sample found) " + name;
    // Traced before the flag and the cap are looked at, so the trace has the messages that the
    // alerts leave out.
    trace("%s", text.c_str());
    if (!gNoSampleAlertsOn.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lock(gAlertMutex);
    // Messages past the cap are dropped, so a product with many missing samples cannot queue an
    // endless row of alerts.
    if (gCollectedAlerts.size() < kMaxCollectedAlerts)
        gCollectedAlerts.push_back(text);
}

uint32_t rotateLeft1(uint32_t value)
{
    // The top bit comes back in at the bottom, so no bit of the state is lost.
    return (value << 1) | (value >> 31);
}

bool placeIncluded(const int32_t* channelMask, int32_t place)
{
    // No mask means every place; in a mask any nonzero entry includes its place.
    return channelMask == nullptr || channelMask[place] != 0;
}

int32_t loadRelaxed(const volatile int32_t& value)
{
    // The load is atomic but orders nothing else: other data written by the storing thread may not
    // be visible yet.
    return __atomic_load_n(const_cast<const int32_t*>(&value), __ATOMIC_RELAXED);
}

} // namespace

void showCollectedStackAlerts()
{
    std::vector<std::string> alerts;
    {
        // The list is swapped out under the lock and shown after it is released, so a thread
        // building stacks does not wait while an alert is up.
        std::lock_guard<std::mutex> lock(gAlertMutex);
        alerts.swap(gCollectedAlerts);
    }
    for (const std::string& text : alerts)
    {
        // Tested before each message: once showAlert has returned false, the rest of this batch is
        // dropped too.
        if (!gNoSampleAlertsOn.load(std::memory_order_relaxed))
            break;
        gNoSampleAlertsOn.store(showAlert(text), std::memory_order_relaxed);
    }
}

// For the tests only, which declare it (tests/tamber/samples/AEStackTestHooks.h).
void resetStackAlertsForTesting()
{
    std::lock_guard<std::mutex> lock(gAlertMutex);
    gCollectedAlerts.clear();
    gNoSampleAlertsOn.store(true, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------------------------
// Parsing

struct scAEStack::sSlotRecord
{
    // Set when a slot row names the number. The table is indexed by slot number, so gaps in the
    // numbering are records that stay unused.
    bool used = false;
    // resolved and resolving mark the walk along the jumps: done, and still on the current path.
    // Meeting a slot that is resolving means the jumps form a circle.
    bool resolved = false;
    bool resolving = false;
    // Frame at which this slot leaves its own sample for frame jumpStart of jumpSlot; -1 means no
    // jump.
    int32_t splicePoint = -1;
    int32_t jumpSlot = -1;
    int32_t jumpStart = -1;
    // A loopEnd of 0 means no loop. A slot has a jump or a loop but not both, as readSlotRow
    // clears the jump fields of a loop.
    int32_t loopStart = 0;
    int32_t loopEnd = 0;
    std::string sampleName;
    // Where the two characters "XX" stand in sampleName; resolveSlot overwrites them for each
    // place.
    size_t channelField = 0;
    // One entry per place, null where no sample was found. Jumping slots read the entries of their
    // target, so these must be final before that.
    std::vector<iAESampleDataSupplier*> suppliers = std::vector<iAESampleDataSupplier*>(kChannelPlaces, nullptr);
};

// Reads a stack file into its stack, one part of the layout after the other: the constructor calls the steps in
// file order, each going on from the row where the one before stopped. The first fault throws.
class scAEStack::cFileReader
{
public:
    // Keeps references to the stack and the name, so the reader must not outlive them; the stack's
    // constructor uses it as a local.
    cFileReader(scAEStack& stack, const std::string& name, const std::string& text) : stack(stack), name(name)
    {
        cRZTable::parse(text, table);
    }

    /** The version row, the product rows and (from version 4) the header rows up to the layer header row. */
    void readSettingRows();
    /** Transposes the pitch by keyOffset keys and refuses a ratio outside 0 .. maxPitch. */
    void transpose(int32_t keyOffset, float maxPitch);
    /** The layer count and dynamic range; makes the layers the file can name. */
    void readLayerCount();
    /** The VDR of every layer and (from version 6) its amplitude envelope; none below version 2. */
    void readLayerRows();
    /** The gain row: nine channel gains in dB, raised by keyOffset keys times the key-to-gain setting. */
    void readChannelGains(int32_t keyOffset);
    /** The layer markers and the slot rows after the gain row. */
    void readSlotSection();
    /** Makes every used slot's suppliers, in slot order. */
    void resolveSlots(iAESampleManager* manager);
    /** Gives each layer its slots, VDR and upper velocity; fails for a layer no marker named. */
    void fillLayers();

private:
    // seen is kept apart from the slot list because a marker without slot rows is accepted and
    // gives an empty layer, while a layer without a marker fails.
    struct sLayerRecord
    {
        bool seen = false;
        std::vector<int32_t> slotNumbers;
    };

    /** The envelope points of layer row r (read in full also for a layer beyond the kept ones, which is null). */
    void readAmpEnvelope(int32_t r, cAEStackLayer* layer);
    /** A " --- Layer N ---" row: N becomes the current layer. */
    void enterLayer(int32_t marker);
    /** A slot row of the current layer: its number, jump or loop and sample name. */
    void readSlotRow(int32_t row);
    /** The sample name of a slot row, its channel field marked "XX"; returns the field's position. */
    size_t readSampleName(int32_t row, std::string& sample);

    std::string cellMessage(const std::string& what) const { return fileCellMessage(name, what); }

    scAEStack& stack;
    const std::string& name;
    cRZTable table{0, 0};
    // Stays 1 when the first cell holds no "Version N".
    int32_t version = 1;
    /** The row the next step reads from. */
    int32_t r = 0;
    /** The layer header row. */
    int32_t h = 0;
    /** The gain row, where the slot section starts. */
    int32_t g = 0;
    // At 1, twelve keys double the ratio; at 0 the pitch does not follow the key.
    float keyToPitch = 1.0f;
    // In dB per key of offset.
    float keyToGain = 0.0f;
    // The count as the file states it, which may be larger than kept; layer numbers and velocities
    // are worked out from this one.
    int32_t count = 0;
    /** The layers kept: a file of more layers than a marker can name always fails at the end. */
    int32_t kept = 0;
    std::vector<float> vdrs;
    // One table for the whole file, so a slot number is unique across layers and a jump may lead
    // into another layer.
    std::vector<sSlotRecord> slotTable;
    std::vector<sLayerRecord> layerRecords;
    // Index of the layer that slot rows go to; -1 until the first marker.
    int32_t currentLayer = -1;
};

void scAEStack::cFileReader::readSettingRows()
{
    scanNumberAfter(table.getString(0, 0, ""), "Version %d", version);
    if (version >= 7)
        fail(fileMessage(name, "unknown version " + std::to_string(version)));

    // Row where the next part starts: 0 for version 1, 2 for version 2, and 4 from version 3 on,
    // where the header search of version 4 begins.
    r = version == 1 ? 0 : 2;
    if (version >= 3)
        r += 2;
    if (version >= 4)
    {
        // Ends on a "Layers" row or just after the first row whose first cell is empty, and h
        // becomes that row. Rows with unknown names are skipped.
        for (;;)
        {
            const std::string cell = table.getString(r, 0, "");
            if (cell.compare(0, 6, "Layers") == 0)
                break;
            // Moved on before the empty test, so that after a blank row r stands on the row below
            // it.
            ++r;
            if (cell.empty())
                break;
            double setting = 0.0;
            // Read straight into the stack: an unreadable number leaves the pitch as it was.
            if (cell.compare(0, 6, "Pitch ") == 0)
                scanLeadingDouble(cell.substr(6), stack.pitch);
            else if (cell.compare(0, 10, "Key2Pitch ") == 0)
            {
                if (scanLeadingDouble(cell.substr(10), setting))
                    keyToPitch = static_cast<float>(setting);
            }
            else if (cell.compare(0, 9, "Key2Gain ") == 0)
            {
                if (scanLeadingDouble(cell.substr(9), setting))
                    keyToGain = static_cast<float>(setting);
            }
        }
    }
    h = r;
}

void scAEStack::cFileReader::transpose(int32_t keyOffset, float maxPitch)
{
    double& pitch = stack.pitch;
    // The factor is 2^(keyToPitch * keyOffset / 12), as 0.6931472 is ln 2. With a keyToPitch of 1,
    // an offset of 12 doubles the ratio and -12 halves it; with 0.5, an offset of 12 gives about
    // 1.414.
    if (keyOffset != 0 && keyToPitch != 0.0f)
        pitch *= std::exp(keyToPitch * static_cast<float>(keyOffset) / 12.0f * 0.6931472f);
    // A NaN ratio (a "nan" setting) is refused as well as one out of range.
    if (!(pitch > 0.0 && pitch < static_cast<double>(maxPitch)))
        fail(fileMessage(name, "invalid pitch adjustment " + doubleToString(pitch)));
}

void scAEStack::cFileReader::readLayerCount()
{
    // The values stand in the row below the header row: count in column 0, range in column 1.
    count = table.getIntOrThrow(h + 1, 0, cellMessage("invalid / missing layer count column)"));
    const int32_t range = table.getIntOrThrow(h + 1, 1, cellMessage("invalid / missing dynamic range column)"));
    stack.dynamicRange = static_cast<float>(range);
    if (count < 1)
        fail(fileMessage(name, "no layers defined"));

    // Only the layers that can exist are kept, so a huge count allocates nothing.
    kept = std::min(count, kMaxLayers);
    // The layers get their final number here; readLayerRows takes pointers into this vector, so it
    // must not be resized while they are in use.
    stack.layers.resize(static_cast<size_t>(kept));
    vdrs.assign(static_cast<size_t>(kept), 0.0f);
}

void scAEStack::cFileReader::readLayerRows()
{
    if (version < 2)
    {
        // Version 1 has no rows of its own for this, so the range is shared out evenly: 60 over 4
        // layers gives 15 each. count is at least 1 here.
        std::fill(vdrs.begin(), vdrs.end(), stack.dynamicRange / static_cast<float>(count));
        r = h + 2;
        return;
    }
    r = h + 4;
    for (int32_t i = 0; i < count; ++i, ++r)
    {
        const int32_t number = table.getIntOrThrow(r, 0, cellMessage("invalid / missing layer number column)"));
        // Rows must run from the top layer down without gaps: a count of 3 needs the numbers 3, 2,
        // 1.
        if (number != count - i)
            fail(fileMessage(name, "invalid layer " + std::to_string(number)));
        const int32_t index = number - 1;
        const float vdr = static_cast<float>(table.getDoubleOrThrow(r, 1, cellMessage("invalid / missing VDR column)")));
        // Tested after the cut to float, since a double can be finite and still too large for one.
        if (!std::isfinite(vdr))
            fail(fileMessage(name, "invalid VDR of layer " + std::to_string(number)));
        // Null for a layer beyond the kept ones; its row is still checked like the others.
        cAEStackLayer* layer = index < kept ? &stack.layers[static_cast<size_t>(index)] : nullptr;
        if (layer != nullptr)
            vdrs[static_cast<size_t>(index)] = vdr;
        if (version >= 6)
            readAmpEnvelope(r, layer);
    }
}

void scAEStack::cFileReader::readAmpEnvelope(int32_t row, cAEStackLayer* layer)
{
    // Column 2 holds the number of points, and each point takes three cells from column 3 on, so
    // point 1 is in columns 6, 7 and 8. A missing count means no envelope.
    const int32_t points = table.getInt(row, 2, 0);
    sAEAmpEnvPoint stored[cAEStackLayer::kMaxAmpEnvPoints];
    int32_t storedCount = 0;
    // A negative count reads points until a cell is missing, which fails.
    for (int32_t k = 0; points < 0 || k < points; ++k)
    {
        const int32_t column = 3 + 3 * k;
        const double time = table.getDoubleOrThrow(row, column, cellMessage("missing AmpEnv time)"));
        const int32_t value = table.getIntOrThrow(row, column + 1, cellMessage("Missing AmpEnv value)"));
        const double curve = table.getDoubleOrThrow(row, column + 2, cellMessage("missing AmpEnv curve)"));
        const sAEAmpEnvPoint point{static_cast<float>(time), cutToInt16(value), curveToInt16(curve)};
        // Eleven points, then only the row's last one in the twelfth place.
        if (storedCount < cAEStackLayer::kMaxAmpEnvPoints - 1)
            stored[storedCount++] = point;
        else if (k == points - 1)
            stored[(storedCount = cAEStackLayer::kMaxAmpEnvPoints) - 1] = point;
        if (k == std::numeric_limits<int32_t>::max() / 3 - 2)
            break; // no row holds this many cells: unreachable, it keeps the column in range
    }
    // Left only after the whole row was read, so a bad cell throws for these layers as well.
    if (layer == nullptr)
        return;
    layer->ampEnvPointCount = storedCount;
    std::copy(stored, stored + storedCount, layer->ampEnvPoints);
    // Without points the layer keeps the peak level it was made with.
    if (points != 0)
    {
        int32_t highest = 0;
        for (int32_t k = 0; k < storedCount; ++k)
            highest = std::max<int32_t>(highest, stored[k].value);
        // Values are tenths of a dB above the floor of -90.28511: a highest value of 500 gives
        // about -40.29. Since highest starts at 0, negative values cannot push the peak below the
        // floor.
        layer->peakAmpEnvLevel = static_cast<float>(highest) * 0.1f - 90.28511f;
    }
}

void scAEStack::cFileReader::readChannelGains(int32_t keyOffset)
{
    // The gain row is the second row after the point where readLayerRows stopped.
    g = r + 2;
    // Added to every channel alike: an offset of 2 keys at 0.5 dB per key raises all nine by 1 dB.
    const float keyGain = static_cast<float>(keyOffset) * keyToGain;
    stack.channelGains.resize(kChannelPlaces);
    for (int32_t c = 0; c < kChannelPlaces; ++c)
    {
        // A missing cell counts as 0 dB, so that channel gets the key gain alone.
        const float gain = dbToGain(static_cast<float>(table.getDouble(g, c, 0.0)) + keyGain);
        // "nan", "inf" or a level past what a float holds (in the cell or the key gain) would put no number
        // into every hit of the piece.
        if (!std::isfinite(gain))
            fail(fileMessage(name, "invalid channel gain in column " + std::to_string(c + 1)));
        stack.channelGains[static_cast<size_t>(c)] = gain;
    }
}

void scAEStack::cFileReader::readSlotSection()
{
    layerRecords.resize(static_cast<size_t>(kept));
    // Starts on the gain row itself, which does no harm: it is no marker, and no layer is current
    // yet.
    for (int32_t row = g; row < table.getNumRows(); ++row)
    {
        if (table.getNumColumns(row) == 0)
            continue;
        int32_t marker = 0;
        if (scanNumberAfter(table.getString(row, 0, ""), " --- Layer %d ---", marker))
            enterLayer(marker);
        else if (currentLayer >= 0) // rows before the first marker are ignored
            readSlotRow(row);
    }
}

void scAEStack::cFileReader::enterLayer(int32_t marker)
{
    // Passing all three tests also puts marker - 1 inside layerRecords, whose size is the smaller
    // of count and kMaxLayers.
    if (marker < 1 || marker > kMaxLayers || marker > count)
        fail(fileMessage(name, "invalid layer " + std::to_string(marker)));
    sLayerRecord& record = layerRecords[static_cast<size_t>(marker - 1)];
    // The slot rows of a layer must stand together under one marker; a second marker for it is
    // refused even if the first had no rows.
    if (record.seen)
        fail(fileMessage(name, "duplicate layer " + std::to_string(marker)));
    record.seen = true;
    currentLayer = marker - 1;
}

void scAEStack::cFileReader::readSlotRow(int32_t row)
{
    const int32_t slot = table.getIntOrThrow(row, 0, cellMessage("invalid / missing slot column)"));
    // The upper bound also limits how far one row can make slotTable grow.
    if (slot < 0 || slot > kMaxSlot)
        fail(fileMessage(name, "invalid slot " + std::to_string(slot)));
    // Rows may name slots in any order. Growing moves the records, so the reference below is taken
    // afterwards.
    if (slotTable.size() < static_cast<size_t>(slot) + 1)
        slotTable.resize(static_cast<size_t>(slot) + 1);
    sSlotRecord& record = slotTable[static_cast<size_t>(slot)];
    if (record.used)
        fail(fileMessage(name, "duplicate slot " + std::to_string(slot)));
    record.used = true;

    // A, B and C: all absent for a plain slot; A > 0 with B the slot itself loops it; else a jump.
    int32_t a = table.getInt(row, 1, -1);
    // Any negative number counts as absent, the same as a missing cell, and the three cells must
    // agree on it.
    int32_t b = table.getInt(row, 2, -1);
    int32_t c = table.getInt(row, 3, -1);
    const int negatives = (a < 0) + (b < 0) + (c < 0);
    if (negatives != 0 && negatives != 3)
        fail(fileMessage(name, "slot " + std::to_string(slot) + " has invalid jump definition"));
    // In slot 7, the cells 5000, 7, 1000 loop from frame 1000 to 5000. With A = 0 the row stays a
    // jump to itself, which resolveSlot refuses as cyclic.
    if (negatives == 0 && a > 0 && b == slot)
    {
        if (c >= a)
            fail(fileMessage(name, "slot " + std::to_string(slot) + ", invalid loop point"));
        record.loopEnd = a;
        record.loopStart = c;
        // Cleared because resolveSlot looks at splicePoint first and would take the loop for a
        // jump to itself.
        a = b = c = -1;
    }
    record.splicePoint = a;
    record.jumpSlot = b;
    record.jumpStart = c;

    record.channelField = readSampleName(row, record.sampleName);
    layerRecords[static_cast<size_t>(currentLayer)].slotNumbers.push_back(slot);
}

size_t scAEStack::cFileReader::readSampleName(int32_t row, std::string& sampleName)
{
    std::string sample = table.getStringOrThrow(row, 4, cellMessage("invalid / missing sample file name)"));
    // The extension goes because the sample manager lists samples by their names without one.
    const size_t dot = sample.rfind('.');
    if (dot != std::string::npos)
        sample.erase(dot);
    // A name with "--" at positions 2 and 3 must be one character longer than others.
    const bool prefixed = sample.size() >= 4 && sample[2] == '-' && sample[3] == '-';
    const size_t minimum = prefixed ? 19 : 18;
    size_t field = 24;
    // The length test comes first so that position 13 exists. An underscore there puts the channel
    // field at 11; otherwise a dash at position 2 puts it at 17, and any other name has it at 24.
    if (sample.size() >= minimum)
        field = sample[13] == '_' ? 11 : (sample[2] == '-' ? 17 : 24);
    // The field's two characters must lie inside the name: a field at 24 needs at least 26
    // characters, one at 17 needs 19.
    if (sample.size() < minimum || sample.size() < field + 2)
        fail(fileMessage(name, "sample name too short: " + sample));
    sample[field] = 'X';
    sample[field + 1] = 'X';
    sampleName = sample;
    return field;
}

void scAEStack::cFileReader::resolveSlots(iAESampleManager* manager)
{
    // slotTable no longer grows at this point, so the references held across the recursion in
    // resolveSlot stay valid.
    for (sSlotRecord& record : slotTable)
        if (record.used)
            stack.resolveSlot(slotTable, record, name, manager);
}

void scAEStack::cFileReader::fillLayers()
{
    for (int32_t l = 0; l < kept; ++l)
    {
        const sLayerRecord& record = layerRecords[static_cast<size_t>(l)];
        // Every layer from 1 to kept needs its marker; an empty one is fine.
        if (!record.seen)
            fail(fileMessage(name, "missing layer " + std::to_string(l + 1)));
        cAEStackLayer& layer = stack.layers[static_cast<size_t>(l)];
        layer.slots.reserve(record.slotNumbers.size());
        for (const int32_t slot : record.slotNumbers)
            layer.slots.push_back(slotTable[static_cast<size_t>(slot)].suppliers);
        // The slots go in by the order of their rows, not by slot number, so an index into
        // layer.slots is not the number used in the file.
        layer.vdr = vdrs[static_cast<size_t>(l)];
        // Splits the velocities 0 to 127 evenly: 4 layers end at 31, 63, 95 and 127, and 3 layers
        // at 41, 84 and 127. The top layer ends at 127 whenever the file is accepted.
        layer.upperVelocity = static_cast<int32_t>((static_cast<int64_t>(l) + 1) * 128 / count - 1);
    }
    if (count > kept)
        fail(fileMessage(name, "missing layer " + std::to_string(kMaxLayers + 1)));
}

scAEStack::scAEStack(const std::string& name, const std::string& text, int32_t kind, int32_t keyOffset,
                     iAESampleManager* manager, float maxPitch)
{
    if (kind != 1)
        fail("Invalid stack file");
    // Tested before the reader is made, as its constructor parses the whole text.
    if (text.size() > kMaxTextBytes)
        fail(fileMessage(name, "file too large"));
    // The order matters: every step reads rows from where the last one stopped, the key settings
    // must be known before they are applied, and slots are resolved after all rows are in because
    // a jump may name a slot further down.
    cFileReader file(*this, name, text);
    file.readSettingRows();
    file.transpose(keyOffset, maxPitch);
    file.readLayerCount();
    file.readLayerRows();
    file.readChannelGains(keyOffset);
    file.readSlotSection();
    file.resolveSlots(manager);
    file.fillLayers();
}

void scAEStack::resolveSlot(std::vector<sSlotRecord>& table, sSlotRecord& slot, const std::string& name,
                            iAESampleManager* manager)
{
    // A slot that several others jump to is built once and shared.
    if (slot.resolved)
        return;
    // Catches circles of any length, such as slot 1 jumping to 2 and 2 back to 1, which would
    // otherwise recurse without end.
    if (slot.resolving)
        fail("Invalid stack file format (" + name + ", contains cyclic jump references)");
    slot.resolving = true;

    std::string sample = slot.sampleName;
    static const char* const kNamedPlaces[] = {"CL", "OH", "RM"};
    for (int32_t place = 0; place < 3; ++place)
    {
        // Two characters replace two, so channelField stays right for every later replacement.
        sample.replace(slot.channelField, 2, kNamedPlaces[place]);
        slot.suppliers[static_cast<size_t>(place)] = manager->FindSample(sample);
    }
    for (int32_t place = 0; place < kChannelPlaces; ++place)
    {
        // The names win: places 0 to 2 fall back to "00" to "02" only where no CL, OH or RM sample
        // was found. Places 3 to 8 have just the digits.
        if (slot.suppliers[static_cast<size_t>(place)] != nullptr)
            continue;
        char digits[4];
        std::snprintf(digits, sizeof(digits), "%02d", static_cast<int>(place));
        sample.replace(slot.channelField, 2, digits);
        slot.suppliers[static_cast<size_t>(place)] = manager->FindSample(sample);
    }

    if (slot.splicePoint >= 0)
    {
        // Checked before indexing: the target may lie past the table or in a gap of the numbering.
        if (slot.jumpSlot < 0 || static_cast<size_t>(slot.jumpSlot) >= table.size() ||
            !table[static_cast<size_t>(slot.jumpSlot)].used)
            fail("Invalid stack file format (" + name + ", missing slot " + std::to_string(slot.jumpSlot) + ")");
        sSlotRecord& target = table[static_cast<size_t>(slot.jumpSlot)];
        // The target comes first so that its suppliers are already its final ones. In a chain from
        // 1 to 2 to 3, slot 1 is spliced onto the view that slot 2 made with 3.
        resolveSlot(table, target, name, manager);
        for (size_t place = 0; place < slot.suppliers.size(); ++place)
        {
            // A place the target lacks keeps its own sample unspliced: a view needs both parts.
            if (slot.suppliers[place] != nullptr && target.suppliers[place] != nullptr)
                slot.suppliers[place] = manager->GetSplicedSample(slot.suppliers[place], slot.splicePoint,
                                                                  target.suppliers[place], slot.jumpStart);
        }
    }
    else if (slot.loopEnd > 0)
    {
        for (iAESampleDataSupplier*& supplier : slot.suppliers)
            if (supplier != nullptr)
                supplier = manager->GetLoopedSample(supplier, slot.loopStart, slot.loopEnd);
    }
    // Set only after the views are in place; until then a jump back to this slot has to fail.
    slot.resolved = true;
    slot.resolving = false;

    // Reported per slot but under the stack's name, and the stack is still built. One place with a
    // sample is enough to avoid it.
    if (std::all_of(slot.suppliers.begin(), slot.suppliers.end(), [](iAESampleDataSupplier* s) { return !s; }))
        collectNoSampleAlert(name);
}

// ---------------------------------------------------------------------------------------------------------------
// Choices

int32_t scAEStack::nextRoundRobinSlot(const cAEStackLayer& layer)
{
    // Needs at least two slots: with one, the remainder below would divide by zero. The callers
    // test this.
    const uint32_t n = static_cast<uint32_t>(layer.slots.size());
    // The load and the store further down are separate steps, so two threads may draw the same
    // number; the slot index stays in range all the same.
    uint32_t state = __atomic_load_n(&randomState, __ATOMIC_RELAXED);
    state = rotateLeft1(state * 1453128179u - 115097135u);
    state = rotateLeft1(state * 842499503u - 905105367u);
    __atomic_store_n(&randomState, state, __ATOMIC_RELAXED);
    // r lies in 0 to n - 2, so last + r + 1 reaches every slot but the last committed one. With 4
    // slots, last 2 and r 2, the sum 5 wraps to slot 1.
    const int32_t r = static_cast<int32_t>((state >> 7) % (n - 1));
    int32_t next = __atomic_load_n(&layer.lastSlot, __ATOMIC_RELAXED) + r + 1;
    // One subtraction is enough, as the sum is at most 2n - 2.
    if (next >= static_cast<int32_t>(n))
        next -= static_cast<int32_t>(n);
    return next;
}

int32_t scAEStack::layerForVelocity(int32_t velocity, float& rel, float& below) const
{
    const int32_t count = static_cast<int32_t>(layers.size());
    // The top layer is the answer for a velocity above every upper limit.
    int32_t chosen = count - 1;
    for (int32_t l = 0; l < count; ++l)
    {
        if (layers[static_cast<size_t>(l)].upperVelocity >= velocity)
        {
            chosen = l;
            break;
        }
    }
    // Sum of the vdr of the layers under the chosen one, which is the level of its lower edge
    // above the bottom of the range.
    below = 0.0f;
    for (int32_t l = 0; l < chosen; ++l)
        below += layers[static_cast<size_t>(l)].vdr;
    const int32_t lower = chosen == 0 ? 0 : layers[static_cast<size_t>(chosen - 1)].upperVelocity + 1;
    const int32_t upper = layers[static_cast<size_t>(chosen)].upperVelocity;
    // A layer of one velocity has no inside: it plays at its top.
    rel = upper == lower ? 0.0f : static_cast<float>(velocity - lower) / static_cast<float>(upper - lower);
    return chosen;
}

bool scAEStack::SelectLayerByLevel(float level, iSampleDataLayer** layer, float* offsetDb, float* inLayerDb)
{
    if (layers.empty())
        return false;
    // How far below the top to look, in dB: level 1 gives 0 and level 0 the whole range.
    const float target = (1.0f - level) * dynamicRange;
    float above = 0.0f;
    int32_t chosen = 0;
    // Walks down from the top until the layers passed reach beyond target. With 4 layers of 15 dB,
    // a range of 60 and level 0.6, target is 24: index 3 ends at 15, index 2 at 30 and is chosen,
    // with an offset of -15 and -9 inside it. Layer 0 takes whatever is left.
    for (int32_t l = static_cast<int32_t>(layers.size()) - 1; l >= 1; --l)
    {
        const float sum = above + layers[static_cast<size_t>(l)].vdr;
        if (sum > target)
        {
            chosen = l;
            break;
        }
        above = sum;
    }
    cAEStackLayer& chosenLayer = layers[static_cast<size_t>(chosen)];
    // With fewer than two slots there is nothing to draw, and currentSlot keeps its value.
    if (chosenLayer.slots.size() >= 2)
        OrboThreads::atomicSet(&chosenLayer.currentSlot, nextRoundRobinSlot(chosenLayer));
    *layer = &chosenLayer;
    if (offsetDb != nullptr)
        *offsetDb = -above;
    if (inLayerDb != nullptr)
        *inLayerDb = above - target;
    // layer and the levels are set even when the layer has no slots, so the return value must be
    // checked before playing.
    return !chosenLayer.slots.empty();
}

bool scAEStack::SelectLayerByVelocity(int32_t velocity, bool topLayerOnly, float* gain, iSampleDataLayer** layer)
{
    if (layers.empty())
        return false;
    int32_t chosen = 0;
    float db = 0.0f;
    int32_t slot = 0;
    if (topLayerOnly)
    {
        // The top layer covers the whole range: velocity 127 gives 0 dB and 0 gives -dynamicRange.
        // Its slot is always 0, without round robin.
        chosen = static_cast<int32_t>(layers.size()) - 1;
        db = (1.0f - static_cast<float>(velocity) / 127.0f) * -dynamicRange;
    }
    else
    {
        float rel = 0.0f;
        float below = 0.0f;
        chosen = layerForVelocity(velocity, rel, below);
        const cAEStackLayer& found = layers[static_cast<size_t>(chosen)];
        // Relative to the layer's own top, not to the layers above: its highest velocity gives 0
        // dB, its lowest -vdr.
        db = (1.0f - rel) * -found.vdr;
        if (found.slots.size() >= 2)
            slot = nextRoundRobinSlot(found);
    }
    *gain = dbToGain(db);
    // gain is already written here, while layer and the current slot stay untouched if the layer
    // turns out empty.
    cAEStackLayer& chosenLayer = layers[static_cast<size_t>(chosen)];
    if (chosenLayer.slots.empty())
        return false;
    *layer = &chosenLayer;
    OrboThreads::atomicSet(&chosenLayer.currentSlot, slot);
    return true;
}

bool scAEStack::SelectLayerByVelocityPair(int32_t layerVelocity, int32_t gainVelocity, bool randomRoundRobin,
                                          float* gain, iSampleDataLayer** layer, float t)
{
    if (layers.empty())
        return false;
    float relA = 0.0f;
    float belowA = 0.0f;
    const int32_t a = layerForVelocity(layerVelocity, relA, belowA);
    cAEStackLayer& layerA = layers[static_cast<size_t>(a)];
    // Level of the layer's top against the top of the range: with 4 layers of 15 dB and a range of
    // 60, index 1 gives -30.
    const float topA = belowA + layerA.vdr - dynamicRange;
    float relB = relA;
    float topB = topA;
    if (gainVelocity != layerVelocity)
    {
        float belowB = 0.0f;
        const int32_t b = layerForVelocity(gainVelocity, relB, belowB);
        topB = belowB + layers[static_cast<size_t>(b)].vdr - dynamicRange;
    }
    const float levelB = topB - (1.0f - relB) * layerA.vdr;
    // t fades out the gain velocity. At velocity 63 for both, in the layer whose top is -30, t = 0
    // gives 0 dB and t = 1 gives +30 dB, which lifts the layer to the top of the range.
    const float db = (1.0f - t) * levelB - topA;
    *gain = dbToGain(db);

    const int32_t n = static_cast<int32_t>(layerA.slots.size());
    int32_t slot = 0;
    if (n >= 2)
    {
        if (randomRoundRobin)
            slot = nextRoundRobinSlot(layerA);
        else
        {
            // Velocities outside the layer (below 0) still give a slot of the layer.
            const float position = relA * static_cast<float>(n);
            // Without the random draw, the position in the layer picks the slot: with 4 slots, 0.5
            // gives slot 2, and 1.0 would give 4 and is held at 3. The inner limit keeps the cast
            // to int32 defined.
            slot = position > 0.0f ? std::min(n - 1, static_cast<int32_t>(std::min(position, 1.0e9f))) : 0;
        }
    }
    if (n == 0)
        return false;
    *layer = &layerA;
    OrboThreads::atomicSet(&layerA.currentSlot, slot);
    return true;
}

void scAEStack::ChangeUseCount(int32_t delta, const int32_t* channelMask)
{
    // A supplier standing in several places is changed once for each. To balance, a release must
    // use the same mask as the raise before it.
    for (cAEStackLayer& layer : layers)
        for (const tAESampleSlot& slot : layer.slots)
            for (int32_t place = 0; place < kChannelPlaces; ++place)
                if (iAESampleDataSupplier* supplier = slot[static_cast<size_t>(place)];
                    supplier != nullptr && placeIncluded(channelMask, place))
                    supplier->ChangeUseCount(delta);
}

void scAEStack::GetLoadState(int32_t* headReady, int32_t* wholeReady, int32_t* examined, const int32_t* channelMask,
                             bool sparse)
{
    *headReady = *wholeReady = *examined = 0;
    // A sparse look takes every fourth layer and every second slot: of 8 layers with 4 slots each,
    // it visits 4 slots instead of 32. The counts then describe that selection, not the stack.
    const size_t layerStep = sparse ? 4 : 1;
    const size_t slotStep = sparse ? 2 : 1;
    for (size_t l = 0; l < layers.size(); l += layerStep)
    {
        const cAEStackLayer& layer = layers[l];
        for (size_t s = 0; s < layer.slots.size(); s += slotStep)
        {
            for (int32_t place = 0; place < kChannelPlaces; ++place)
            {
                iAESampleDataSupplier* supplier = layer.slots[s][static_cast<size_t>(place)];
                if (supplier == nullptr || !placeIncluded(channelMask, place))
                    continue;
                // Raised across both questions and lowered on the one way out, so the count ends
                // as it began.
                supplier->ChangeUseCount(+1);
                // The whole sample is asked about only when its head is ready, which keeps
                // wholeReady <= headReady <= examined.
                if (supplier->IsRangeReady(0, kHeadFrames))
                {
                    ++*headReady;
                    if (supplier->IsRangeReady(0, supplier->GetLength()))
                        ++*wholeReady;
                }
                ++*examined;
                supplier->ChangeUseCount(-1);
            }
        }
    }
}

void scAEStack::RequestRange(int32_t priority, int32_t offset, int32_t count, const int32_t* channelMask)
{
    // The range goes to each supplier unchanged, including a negative count, which the spliced
    // view takes as "to the end".
    for (cAEStackLayer& layer : layers)
        for (const tAESampleSlot& slot : layer.slots)
            for (int32_t place = 0; place < kChannelPlaces; ++place)
                if (iAESampleDataSupplier* supplier = slot[static_cast<size_t>(place)];
                    supplier != nullptr && placeIncluded(channelMask, place))
                    supplier->RequestRange(priority, offset, count);
}

bool scAEStack::HasAmpEnv()
{
    // The first layer answers for the whole stack.
    return !layers.empty() && layers.front().ampEnvPointCount > 0;
}

float scAEStack::GetFirstLayerEnvLevel()
{
    // The first layer is the one for the lowest velocities, the last the one for the highest.
    return layers.empty() ? cAEStackLayer::kAmpEnvFloorDb : layers.front().GetAmpEnvLevel(kEnvelopeSampleTime);
}

float scAEStack::GetLastLayerEnvLevel()
{
    return layers.empty() ? cAEStackLayer::kAmpEnvFloorDb : layers.back().GetAmpEnvLevel(kEnvelopeSampleTime);
}

// ---------------------------------------------------------------------------------------------------------------
// Layers

const tAESampleSlot* cAEStackLayer::GetCurrentSlot()
{
    // A negative value becomes a large unsigned one, which GetSlot brings back into range.
    return GetSlot(static_cast<uint32_t>(loadRelaxed(currentSlot)));
}

const tAESampleSlot* cAEStackLayer::GetSlot(uint32_t index)
{
    if (slots.empty())
        return nullptr;
    const size_t count = slots.size();
    // Indexes past the end wrap around instead of failing. The pointer leads into slots and holds
    // as long as that vector is unchanged.
    return &slots[index < count ? index : index % count];
}

int32_t cAEStackLayer::CommitRoundRobin()
{
    const int32_t chosen = loadRelaxed(currentSlot);
    // Selecting a slot sets currentSlot alone; this call makes it the one the next draw avoids. A
    // choice that is not committed leaves the round robin where it was.
    __atomic_store_n(&lastSlot, chosen, __ATOMIC_RELAXED);
    return chosen;
}

float cAEStackLayer::GetAmpEnvLevel(float time)
{
    const int32_t n = ampEnvPointCount;
    if (time < 0.0f || n == 0)
        return kAmpEnvFloorDb;
    int32_t s = loadRelaxed(ampEnvSegmentHint);
    // The hint from the last call is used only if its point exists and is not later than time;
    // otherwise the search restarts at 0. With rising point times it shortens the search without
    // changing the result.
    if (s <= 0 || s >= n || !(ampEnvPoints[s].time <= time))
        s = 0;
    int32_t j = s + 1;
    // j ends at the first later point after s, or at n when there is none.
    while (j < n && !(ampEnvPoints[j].time > time))
        ++j;
    const int32_t i = j - 1;
    OrboThreads::atomicSet(&ampEnvSegmentHint, i);

    float startValue = 0.0f;
    float endValue = 0.0f;
    float length = 0.0f;
    float x = 0.0f;
    float c = 0.5f;
    const sAEAmpEnvPoint& p = ampEnvPoints[i];
    // Before the first point the level rises from value 0 at time 0. The search does not test
    // point 0 itself, hence the second condition, which also rules out a division by zero.
    if (i == 0 && p.time > time)
    {
        endValue = static_cast<float>(p.value);
        length = p.time;
        x = time / p.time;
        c = static_cast<float>(p.curve) / 1000.0f;
    }
    else if (j == n)
    {
        // After the last point the value falls in a straight line to 0, taking as long again as
        // the last point's time. With a last point of 600 at 0.5, time 0.75 gives 300, about
        // -60.29 dB.
        startValue = static_cast<float>(p.value);
        length = p.time;
        x = length > 0.0f ? (time - p.time) / p.time : 0.0f;
    }
    else
    {
        const sAEAmpEnvPoint& q = ampEnvPoints[j];
        startValue = static_cast<float>(p.value);
        endValue = static_cast<float>(q.value);
        length = q.time - p.time;
        x = length > 0.0f ? (time - p.time) / length : 0.0f;
        // The curve stored with a point shapes the segment that leads to it, not the one that
        // leaves it.
        c = static_cast<float>(q.curve) / 1000.0f;
    }

    float w = 1.0f;
    if (!(length > 0.0f))
        w = 1.0f; // a segment of no length: its end value at once
    else if (c < 0.5f)
    {
        // Bends upward: w still runs from 0 to 1 but is ahead of x. With c = 0.375, k is 0.25 and
        // the middle of the segment gives 0.625.
        const float k = 2.0f * (1.0f - std::sqrt(1.0f - 2.0f * c) - c);
        w = k * x + 1.0f - std::pow(k, x);
    }
    else if (c < 1.0f)
    {
        // The mirror image, with w behind x: c = 0.625 also gives k = 0.25, and the middle gives
        // 0.375. At c = 0.5, k is 1 and w equals x, a straight line.
        const float k = 2.0f * (c - std::sqrt(2.0f * c - 1.0f));
        w = k * (std::pow(k, -x) + x - 1.0f);
    }
    return (startValue + (endValue - startValue) * w) * 0.1f - 90.28511f;
}
