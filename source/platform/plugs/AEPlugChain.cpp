/*
 * Builds a chain of plugs from a table text and runs audio through it. A row picks a plug, then
 * sets a constant, binds a store value to a parameter or to the plug's enable switch, or publishes
 * a meter. While building, and later on store notifications, apply walks the bindings of one id
 * and either maps the value through the row's curve into setParam or moves the plug's disable
 * counter, which process reads as bypass. leftPlugs, rightPlugs and disableCounters share one
 * index; equal left and right pointers mean a single instance, which must not be driven twice.
 */
#include "platform/plugs/AEPlugChain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/model/ModelSets.h"
#include "utilities/Exceptions.h"
#include "utilities/RZTable.h"
#include "utilities/StringUtils.h"
#include "utilities/Unicode.h"

namespace
{

// readCurve stores these codes in a binding and mapValue switches on them; linear has no case
// there and takes the default branch.
enum eCurve : int32_t
{
    kCurveLin = 0,
    kCurveLog = 1,
    kCurvePlog = 2,
    kCurveSqr = 3,
    kCurveCube = 4,
    kCurveSym = 5,
    kCurveLogCut = 6,
};

// Zero-based columns of a row. Plug, param and value must be present; the others have defaults,
// and the curve value is read for "sym" alone.
constexpr int32_t kColumnPlug = 0;
constexpr int32_t kColumnParam = 1;
constexpr int32_t kColumnValue = 2;
constexpr int32_t kColumnMin = 3;
constexpr int32_t kColumnMax = 4;
constexpr int32_t kColumnCurve = 5;
constexpr int32_t kColumnCurveValue = 6;

/** Signed square root, signed cube root: the curve ends of "sqr" and "cube". */
float signedSqrt(float v) noexcept { return v >= 0.0f ? std::sqrt(v) : -std::sqrt(-v); }
// The cube root is taken through the logarithm of the magnitude, so -8 gives -2. For 0 the
// logarithm is minus infinity and exp brings it back to 0.
float signedCbrt(float v) noexcept
{
    constexpr float kThird = 0.33333334f;
    return v >= 0.0f ? std::exp(std::log(v) * kThird) : -std::exp(std::log(-v) * kThird);
}


} // namespace

scAEPlugChain::scAEPlugChain(Model::pStore store_, Model::ObserverHandle handle_)
    : handle(std::move(handle_)), store(std::move(store_))
{
}

scAEPlugChain::~scAEPlugChain()
{
    if (!store || !handle)
        return;
    // bind enters an id here once, however many bindings share it, so one removal per id matches
    // one addListener. The user id 0 is the one given at registration.
    for (const int32_t id : listenedIds)
    {
        try
        {
            store->removeListener(handle, id, 0, this);
        }
        catch (...)
        {
            // A store that refuses cannot deliver to this chain either: nothing left to undo.
        }
    }
}

void scAEPlugChain::prepare(int32_t maxFrames, bool stereo, float sampleRate)
{
    for (size_t i = 0; i < leftPlugs.size(); ++i)
    {
        leftPlugs[i]->prepare(maxFrames, stereo, sampleRate);
        // A shared instance was already prepared through the left list.
        if (rightPlugs[i] != leftPlugs[i])
            rightPlugs[i]->prepare(maxFrames, stereo, sampleRate);
    }
}

void scAEPlugChain::reset() noexcept
{
    for (size_t i = 0; i < leftPlugs.size(); ++i)
    {
        leftPlugs[i]->reset();
        if (rightPlugs[i] != leftPlugs[i])
            rightPlugs[i]->reset();
    }
}

void scAEPlugChain::process(uint32_t frames, bool bypassAll, bool& silent, float* left, float* right) noexcept
{
    const size_t count = leftPlugs.size();
    if (left == right)
    {
        // One channel: the right instances, if there are any, stay idle.
        for (size_t i = 0; i < count; ++i)
            leftPlugs[i]->process(frames, bypassAll || disableCounters[i] > 0, silent, left, left);
        return;
    }
    for (size_t i = 0; i < count; ++i)
    {
        // The counter holds how many of the plug's switches are off, so a plug with two switches
        // runs only while both are on.
        const bool bypass = bypassAll || disableCounters[i] > 0;
        if (rightPlugs[i] == leftPlugs[i])
        {
            leftPlugs[i]->process(frames, bypass, silent, left, right);
            continue;
        }
        // The left instance works on a copy of the entry flag. Were it to clear the shared one,
        // the right instance would be told that its still silent input carries signal.
        bool leftSilent = silent;
        leftPlugs[i]->process(frames, bypass, leftSilent, left, left);
        rightPlugs[i]->process(frames, bypass, silent, right, right);
        if (!leftSilent && silent)
        {
            // The flag covers both channels: a right channel reported silent
            // beside a left one with signal must hold real zeros.
            std::fill(right, right + frames, 0.0f);
            silent = false;
        }
    }
}

void scAEPlugChain::getFeedback(int32_t index, int32_t& id, float& value) noexcept
{
    // The index is not checked: it must be below the number of feedback rows.
    const cAEPlugFeedback& feedback = feedbacks[static_cast<size_t>(index)];
    id = feedback.id;
    // With two instances the left one alone is metered. The row's range is scaled to 0..1: for
    // -60..0 a meter of -15 gives 45 / 60 = 0.75, and a reversed range 0..-20 turns -5 into 0.25.
    const float meter = leftPlugs[static_cast<size_t>(feedback.plug)]->getMeter(feedback.meter);
    float v = (meter - feedback.min) / (feedback.max - feedback.min);
    // Written as a negation so that not-a-number, such as 0 / 0 from a row with equal ends, also
    // becomes 0.
    if (!(v >= 0.0f))
        v = 0.0f;
    if (v > 1.0f)
        v = 1.0f;
    value = v;
}

void scAEPlugChain::objectChanged(int id, int)
{
    // The notification carries no value, so the current one is fetched from the store.
    apply(id, store->getFloat(id));
}

bool scAEPlugChain::isEnabledBy(float value, float min, float max) noexcept
{
    if (!(value >= min))
        return false;
    // A whole-number max belongs to the range, a fractional one does not. With 0..0.5 and 0.5..1
    // on two plugs, 0.5 therefore enables the second alone, while 1 is still inside it.
    // Not-a-number fails the test above and disables.
    return std::floor(max) == max ? value <= max : value < max;
}

void scAEPlugChain::apply(int32_t id, float value) noexcept
{
    // One id may drive several parameters and switches, on the same plug or on different ones.
    const auto range = bindings.equal_range(id);
    for (auto it = range.first; it != range.second; ++it)
    {
        cAEPlugBinding& binding = it->second;
        const auto plug = static_cast<size_t>(binding.plug);
        if (binding.param >= 0)
        {
            const float y = mapValue(binding, value);
            leftPlugs[plug]->setParam(binding.param, y);
            if (rightPlugs[plug] != leftPlugs[plug])
                rightPlugs[plug]->setParam(binding.param, y);
            continue;
        }
        const bool disabled = !isEnabledBy(value, binding.min, binding.max);
        // The counter moves only when this switch changes sides. Counting a repeated "off" value
        // again would leave the plug bypassed after the switch came back on.
        if (disabled != binding.disabled)
        {
            binding.disabled = disabled;
            disableCounters[plug] += disabled ? 1 : -1;
        }
    }
}

// Maps a store value, nominally 0..1, to the parameter's unit, with 0 giving the row's min and 1
// its max for most curves. Plog and logcut miss those ends on purpose and return early with limits
// of their own; the others share the clamp at the end.
float scAEPlugChain::mapValue(const cAEPlugBinding& binding, float x) noexcept
{
    const float a = binding.min;
    const float b = binding.max;
    const float c = binding.curveValue;
    const float t = x;
    float y;
    switch (binding.curve)
    {
    case kCurveLog:
        // Equal steps of t multiply by equal factors: 20..20000 at 0.5 gives about 632. The
        // quotient and logarithm need both ends nonzero and of one sign, which readCurve checks.
        y = a * std::exp(std::log(b / a) * t);
        break;
    case kCurvePlog:
    {
        // The extra factor fades the log curve to zero at the end of smaller magnitude: 0.1..10 at
        // 0.5 gives 1 * 0.5 = 0.5, and at 0 gives 0 instead of 0.1. The shared clamp below would
        // pull that zero back to the row's end, hence the separate limits here.
        const float f = std::fabs(a) < std::fabs(b) ? t : 1.0f - t;
        y = a * std::exp(std::log(b / a) * t) * f;
        if (b >= 0.0f)
            return std::clamp(y, 0.0f, std::max(a, b));
        return std::clamp(y, std::min(a, b), 0.0f);
    }
    case kCurveSqr:
    {
        // Interpolates between the signed roots and squares with the sign kept, so ranges may
        // cross zero: -4..4 at 0.25 gives r = -1 and y = -1, and 0..100 at 0.5 gives 25.
        const float sa = signedSqrt(a);
        const float r = t * (signedSqrt(b) - sa) + sa;
        y = std::fabs(r) * r;
        break;
    }
    case kCurveCube:
    {
        // The same with cube roots, where the product keeps the sign by itself: 0..8 at 0.5 gives
        // r = 1 and y = 1.
        const float ca = signedCbrt(a);
        const float r = t * (signedCbrt(b) - ca) + ca;
        y = r * r * r;
        break;
    }
    case kCurveSym:
        // The curve value is the fraction of the range reached at t = 0.5: for 0..10 with 0.2 the
        // middle gives 2. Both ends stay in place, and 0.5 makes the curve linear.
        y = (b - a) * (t * c / (((c + c - 1.0f) * t + 1.0f) - c)) + a;
        break;
    case kCurveLogCut:
    {
        // The outer 4 percent at either side are steepened, joining the middle part without a
        // jump. t = 0 becomes -0.184 and t = 1 becomes 1.092, so 100..10000 reaches from about 43
        // to about 15300 if the parameter's range allows it.
        float stretched = t;
        if (t <= 0.04f)
            stretched = (t - 0.04f) * 5.6f + 0.04f;
        else if (t >= 0.96f)
            stretched = ((t - 1.0f) + 0.04f) * 3.3f + 1.0f - 0.04f;
        // The stretch reaches past the row's ends on purpose, but a value far outside 0..1 must not
        // reach past what the parameter itself takes (a q of 0, a frequency of infinity).
        y = a * std::exp(std::log(b / a) * stretched);
        if (!(y >= binding.rangeMin))
            return binding.rangeMin;
        return y > binding.rangeMax ? binding.rangeMax : y;
    }
    default:
        y = (b - a) * t + a;
        break;
    }
    // A row may run downwards, so its ends are sorted before they are cut to the parameter's
    // range: 10..-10 on a parameter taking -6..6 is held to -6..6. Not-a-number ends at the lower
    // limit.
    const float lower = std::max(std::min(a, b), binding.rangeMin);
    const float upper = std::min(std::max(a, b), binding.rangeMax);
    if (!(y >= lower))
        y = lower;
    if (y > upper)
        y = upper;
    return y;
}

/** Reads a plug-chain table into a chain, row by row; the first failing step of a row decides the message. */
class cAEPlugChainBuilder
{
public:
    cAEPlugChainBuilder(const std::wstring& sourceName, bool stereo, const std::string& prefix,
                        const Model::pStore& store, bool addToPrefixSet, bool addToStateSet,
                        const tAEPlugCreator& createPlug, scAEPlugChain& chain)
        : messageHead("Invalid plug-chain file: " + wStringToUtf8(sourceName) + " "), stereo(stereo), prefix(prefix),
          store(store), addToPrefixSet(addToPrefixSet), addToStateSet(addToStateSet), createPlug(createPlug),
          chain(chain)
    {
    }

    void build(const cRZTable& table)
    {
        // Row 0 is skipped unread, and so are rows without columns.
        for (int32_t row = 1; row < table.getNumRows(); ++row)
            if (table.getNumColumns(row) > 0)
                readRow(table, row);
    }

private:
    [[noreturn]] void fail(int32_t row, int32_t column, const std::string& message) const
    {
        TRACED_THROW(xRZFormatException(messageHead + message + cRZTable::CalcRowColumnString(row, column)));
    }
    [[noreturn]] void failRow(int32_t row, const std::string& message) const
    {
        // Counts rows from 1 in the message; the wider type keeps the addition from overflowing.
        TRACED_THROW(
            xRZFormatException(messageHead + message + " (row " + std::to_string(static_cast<int64_t>(row) + 1) + ")"));
    }

    /** The curve code of the row, after its checks against the row's written or defaulted range. */
    int32_t readCurve(const cRZTable& table, int32_t row, double min, double max, float& curveValue) const
    {
        const std::string curve = table.getString(row, kColumnCurve, "");
        curveValue = 0.0f;
        if (curve.empty() || curve == "-" || curve == "lin")
            return kCurveLin;
        if (curve == "log" || curve == "logcut" || curve == "plog")
        {
            const std::string kind = curve == "plog" ? "plog" : "log";
            // A min left blank arrives here as 0, so the three logarithmic curves need a written
            // one.
            if (min == 0.0 || max == 0.0)
                failRow(row, "(" + kind + " scale min or max cannot be 0)");
            if ((min < 0.0) != (max < 0.0))
                failRow(row, "(" + kind + " scale min and max must have same sign)");
            return curve == "log" ? kCurveLog : curve == "plog" ? kCurvePlog : kCurveLogCut;
        }
        if (curve == "sqr")
            return kCurveSqr;
        if (curve == "cube")
            return kCurveCube;
        if (curve == "sym")
        {
            double value = 0.0;
            if (!stringToDouble(table.getString(row, kColumnCurveValue, ""), value))
                fail(row, kColumnCurveValue, "(expected curve value)");
            curveValue = static_cast<float>(value);
            return kCurveSym;
        }
        fail(row, kColumnCurve, "(unknown scale)");
    }

    /** Makes the row's plug current: "-" keeps the current one, a name appends a new one. */
    void selectPlug(int32_t row, const std::string& name)
    {
        // Writing the same name in two rows makes two plugs; further rows for one plug must use
        // "-".
        if (name == "-")
        {
            if (current < 0)
                fail(row, kColumnPlug, "(missing first plug-name)");
            return;
        }
        pAEPlug left = createPlug(name);
        if (!left)
            fail(row, kColumnPlug, "(cannot find plug: " + name + ")");
        pAEPlug right = left;
        // A second instance is made only for a stereo chain whose plug handles a single channel.
        // Otherwise both lists hold the same pointer, which is what the chain's loops test for.
        if (stereo && !left->supportsStereo())
        {
            right = createPlug(name);
            if (!right)
                fail(row, kColumnPlug, "(cannot find plug: " + name + ")");
        }
        // The three lists must grow together, since one index addresses all of them.
        chain.leftPlugs.push_back(std::move(left));
        chain.rightPlugs.push_back(std::move(right));
        chain.disableCounters.push_back(0);
        current = static_cast<int32_t>(chain.leftPlugs.size()) - 1;
    }

    /** The store name of a value key: "(k)" is read as k; "^" makes it global, else prefixed. */
    std::string storeName(std::string key, bool& global) const
    {
        // Parentheses go first, so "(^gain)" is global too. With the prefix "fx." the key "gain"
        // becomes "fx.gain", while "^gain" becomes "gain".
        if (key.size() >= 2 && key.front() == '(' && key.back() == ')')
            key = key.substr(1, key.size() - 2);
        global = !key.empty() && key.front() == '^';
        return global ? key.substr(1) : prefix + key;
    }

    void readRow(const cRZTable& table, int32_t row)
    {
        const std::string plugName = table.getStringOrThrow(row, kColumnPlug, messageHead + "(missing plug column)");
        const std::string param = table.getStringOrThrow(row, kColumnParam, messageHead + "(missing param column)");
        const std::string value = table.getStringOrThrow(row, kColumnValue, messageHead + "(missing value column)");

        const bool hasMin = !table.getString(row, kColumnMin, "").empty();
        const bool hasMax = !table.getString(row, kColumnMax, "").empty();
        // 0 and 1 are provisional: feedback rows keep them, whereas parameter rows replace an
        // unwritten end with the parameter's own limit.
        double min = hasMin ? table.getDoubleOrThrow(row, kColumnMin, messageHead + "(invalid min value)") : 0.0;
        double max = hasMax ? table.getDoubleOrThrow(row, kColumnMax, messageHead + "(invalid max value)") : 1.0;
        // A switch without a written min turns on at 0.5, not at the general default of 0, at
        // which an "off" value of 0 would enable the plug.
        const double enableThreshold = hasMin ? min : 0.5;

        float curveValue = 0.0f;
        const int32_t curve = readCurve(table, row, min, max, curveValue);

        selectPlug(row, plugName);
        // Taken after selectPlug, because appending a plug can move the vector's elements and
        // leave an earlier reference dangling.
        const pAEPlug& plug = chain.leftPlugs[static_cast<size_t>(current)];

        // A leading "<" marks a meter row: "<0" publishes meter 0 of the current plug.
        if (!param.empty() && param.front() == '<')
        {
            addFeedback(row, param, value, curve, static_cast<float>(min), static_cast<float>(max), *plug);
            return;
        }

        cAEPlugBinding binding;
        binding.plug = current;
        binding.curve = curve;
        binding.curveValue = curveValue;
        if (param == "[enabled]")
        {
            // A negative param index marks a switch; apply and setConstant branch on it.
            binding.param = -1;
            min = enableThreshold;
        }
        else
        {
            int32_t index = -1;
            // Text that is no 32-bit number is looked up as a name; a number beyond 32 bits thus names
            // nothing and is refused as an unknown parameter.
            if (!stringToInt32(param, index))
                index = plug->getParamIndex(param);
            if (index < 0 || index >= plug->getNumParams())
                fail(row, kColumnParam, "(unknown param: " + param + ")");
            binding.param = index;
            plug->getParamRange(index, binding.rangeMin, binding.rangeMax);
            if (!hasMin)
                min = binding.rangeMin;
            if (!hasMax)
                max = binding.rangeMax;
        }
        binding.min = static_cast<float>(min);
        binding.max = static_cast<float>(max);

        // A value that parses as a number is a constant and gets no binding or listener; other
        // text is a store key.
        double constant = 0.0;
        if (stringToDouble(value, constant))
        {
            setConstant(row, binding, constant, min, max);
            return;
        }
        bind(value, binding);
    }

    void addFeedback(int32_t row, const std::string& param, const std::string& value, int32_t curve, float min,
                     float max, iAEPlug& plug)
    {
        if (curve != kCurveLin)
            fail(row, kColumnCurve, "(scale on feedback not supported)");
        int32_t meter = -1;
        if (!stringToInt32(param.substr(1), meter) || meter < 0 || meter >= plug.getNumMeters())
            fail(row, kColumnParam, "(invalid feedback number: " + param + ")");
        // A feedback key is never a number and keeps its parentheses; only "^" is read.
        const bool global = value.front() == '^';
        const std::string name = global ? value.substr(1) : prefix + value;
        const int id = findOrCreateParam(store, name.c_str(), 0.0f, true);
        chain.feedbacks.push_back(cAEPlugFeedback{id, current, meter, min, max});
    }

    /** Sets a constant on the current plug (both instances); min and max are the row's range in double. */
    void setConstant(int32_t row, const cAEPlugBinding& binding, double constant, double min, double max)
    {
        const auto plug = static_cast<size_t>(current);
        if (binding.param < 0)
        {
            // A constant switch that turns the plug off holds it off for the chain's life.
            if (!scAEPlugChain::isEnabledBy(static_cast<float>(constant), binding.min, binding.max))
                ++chain.disableCounters[plug];
            return;
        }
        // Not-a-number lies in no range.
        if (!(constant >= std::min(min, max) && constant <= std::max(min, max)))
            fail(row, kColumnValue, "(constant value out of range: " + formatDoubleC("%f", constant) + ")");
        // The range check came before narrowing: with a written max of 0.1, the constant 0.1
        // compares equal as a double. The value goes in as it stands, in the parameter's unit and
        // without the row's curve.
        const auto single = static_cast<float>(constant);
        chain.leftPlugs[plug]->setParam(binding.param, single);
        if (chain.rightPlugs[plug] != chain.leftPlugs[plug])
            chain.rightPlugs[plug]->setParam(binding.param, single);
    }

    void bind(const std::string& key, const cAEPlugBinding& binding)
    {
        bool global = false;
        const std::string name = storeName(key, global);
        int id = store->find(name.c_str());
        if (id < 0)
            id = store->create(name.c_str(), Model::kTypeFloat);
        // Counted before the insertion, after which it could not be 0. One listener per id is
        // enough, since apply visits all of its bindings.
        const bool firstOfId = chain.bindings.count(id) == 0;
        chain.bindings.emplace(id, binding);
        if (firstOfId)
        {
            store->addListener(chain.handle, id, 0, &chain, false);
            chain.listenedIds.push_back(id);
        }
        // Gives the new binding the store's current value without waiting for a change. Earlier
        // bindings of the id are applied again too, which leaves their disable counters unchanged
        // for an unchanged value.
        chain.apply(id, store->getFloat(id));
        if (!global)
        {
            // The set is named after the prefix without its last character: "fx." gives "fx".
            // Global keys join no set.
            const std::string setName = prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
            Model::registerParam(store, addToPrefixSet, setName, name, addToStateSet, 0.0f);
        }
    }

    const std::string messageHead;
    const bool stereo;
    // The reference members borrow the caller's arguments, so a builder must not outlive the call
    // that made it.
    const std::string& prefix;
    const Model::pStore& store;
    const bool addToPrefixSet;
    const bool addToStateSet;
    const tAEPlugCreator& createPlug;
    scAEPlugChain& chain;
    // Index of the plug that "-" rows refer to, -1 until a row has named one.
    int32_t current = -1;
};

pAEPlugChain createAEPlugChain(const std::wstring& sourceName, const std::string& text, bool stereo,
                               const std::string& prefix, const Model::pStore& store,
                               const Model::ObserverHandle& handle, bool addToPrefixSet, bool addToStateSet,
                               const tAEPlugCreator& createPlug)
{
    cRZTable table(0, 0);
    // Parsing comes before the chain exists, so text that fails here has touched neither the store
    // nor a plug.
    cRZTable::parse(text, table);
    // Held by a shared pointer from the start: when a row fails, releasing it
    // withdraws the listeners the earlier rows registered.
    auto chain = std::make_shared<scAEPlugChain>(store, handle);
    cAEPlugChainBuilder builder(sourceName, stereo, prefix, store, addToPrefixSet, addToStateSet, createPlug,
                                *chain);
    builder.build(table);
    return chain;
}
