// Alerts for Linux: the shell injects a presenter; without one an alert is logged and counts as confirmed.
#include "utilities/Alerts.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "utilities/Trace.h"

namespace
{
// Limits toHex to 2048 digits, so a long text that cannot be repaired does not become a huge
// message.
constexpr size_t kMaxHexBytes = 1024;

// Settings shared by the setters, the getters, showAlert and isKeyDown. Every access holds mutex,
// and the installed functions are copied out first so that none of them runs while it is held.
struct AlertState
{
    std::mutex mutex;
    std::string appName = "Tamber";
    tAlertPresenter presenter;
    tKeyStateFunction keyState = nullptr;
};

// Created on first use and never deleted, so a call made while static objects are destroyed at
// exit still finds a live mutex.
AlertState& alertState()
{
    static AlertState* const instance = new AlertState;
    return *instance;
}

// Held by the one showAlert call that is presenting; another call that finds it set gives up
// instead of waiting.
std::atomic<bool> gAlertShowing{false};
// Set once an alert is declined. From then on showAlert returns false at once, without tracing,
// and only resetAlertsForTesting clears it.
std::atomic<bool> gAlertsSuppressed{false};
std::atomic<bool (*)(const std::string&)> gAlertFunction{nullptr};

// The one posted alert: 0 free, 1 being written, 2 waiting, 3 being taken.
std::atomic<int> gPostedState{0};
// Posts refused since showPostedAlert last took the number.
std::atomic<int> gPostsDropped{0};
// Needs no lock: only the thread that moved gPostedState from 0 to 1 writes it, and only the one
// that moved it from 2 to 3 reads it.
char gPostedText[kPostedAlertTextSize];

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t length = text.size();
    size_t i = 0;
    while (i < length)
    {
        const unsigned char lead = bytes[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        int extra;
        uint32_t codePoint;
        uint32_t minimum;
        if ((lead & 0xE0) == 0xC0)
        {
            extra = 1;
            codePoint = lead & 0x1F;
            // The smallest code point that needs this many bytes, which exposes overlong forms: C0
            // AF decodes to 0x2F, below 0x80, and is refused.
            minimum = 0x80;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            extra = 2;
            codePoint = lead & 0x0F;
            minimum = 0x800;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            extra = 3;
            codePoint = lead & 0x07;
            minimum = 0x10000;
        }
        else
            return false;
        // The last continuation byte sits at i + extra, so a sequence cut off by the end of the
        // text is refused before the loop could read past it.
        if (i + extra >= length)
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            const unsigned char next = bytes[i + k];
            if ((next & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes (0x03 << 6) |
            // 0x29 = 0xE9.
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string toHex(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    const size_t count = text.size() < kMaxHexBytes ? text.size() : kMaxHexBytes;
    std::string hex;
    hex.reserve(count * 2);
    for (size_t i = 0; i < count; ++i)
    {
        const auto byte = static_cast<unsigned char>(text[i]);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// Prefers the text itself, then the text with its broken bytes escaped, and last plain hex digits,
// so the presenter receives valid UTF-8 in each case.
std::string makeMessage(const std::string& text)
{
    if (isValidUtf8(text))
        return text;
    std::string repaired = makeValidUtf8(text.data(), text.size());
    // makeValidUtf8 looks only at the shape of a sequence, so the overlong C0 80 or the surrogate
    // ED A0 80 passes through it unchanged; such a text ends up as hex.
    if (isValidUtf8(repaired))
        return repaired;
    return toHex(text);
}

// Clears the showing flag however the presenter returns.
struct ShowingGuard
{
    ~ShowingGuard() { gAlertShowing.store(false); }
};
} // namespace

void setAlertPresenter(tAlertPresenter presenter)
{
    AlertState& s = alertState();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A showAlert already running keeps its own copy, so the former presenter may still be in use
    // after this returns.
    s.presenter = std::move(presenter);
}

bool hasAlertPresenter()
{
    AlertState& s = alertState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<bool>(s.presenter);
}

void setAppName(const std::string& name)
{
    AlertState& s = alertState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.appName = name;
}

std::string getAppName()
{
    AlertState& s = alertState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.appName;
}

bool showAlert(const std::string& text)
{
    if (gAlertsSuppressed.load())
        return false;

    bool expected = false;
    // Tests and sets in one step, so of two threads arriving together only one presents. An alert
    // raised from inside the presenter is skipped the same way.
    if (!gAlertShowing.compare_exchange_strong(expected, true))
    {
        trace("MORE THAN ONE ALERT!!!  skipped: %s", text.c_str());
        return false;
    }
    // Built only after the flag was won; otherwise a skipped call would clear the flag of the
    // alert still on screen.
    ShowingGuard guard;
    trace("%s", text.c_str());

    const std::string message = makeMessage(text);
    tAlertPresenter presenter;
    std::string title;
    {
        // The lock covers only the copying. A presenter that called getAppName or
        // setAlertPresenter with the mutex held would deadlock.
        AlertState& s = alertState();
        std::lock_guard<std::mutex> lock(s.mutex);
        presenter = s.presenter;
        title = s.appName;
    }

    const bool confirmed = presenter ? presenter(title, message) : true;
    if (!confirmed)
        gAlertsSuppressed.store(true);
    return confirmed;
}

bool postAlert(const char* text) noexcept
{
    int expected = 0;
    // Claims the slot without waiting. Acquire pairs with the release in showPostedAlert, so the
    // previous text has been copied out before it is overwritten.
    if (!gPostedState.compare_exchange_strong(expected, 1, std::memory_order_acquire))
    {
        gPostsDropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    size_t length = 0;
    // Stops at 1023 bytes to leave room for the NUL; null posts an empty text. The cut may split a
    // multi-byte character, whose remaining bytes makeMessage later escapes.
    if (text != nullptr)
        while (length + 1 < kPostedAlertTextSize && text[length] != '\0')
            ++length;
    if (length > 0)
        std::memcpy(gPostedText, text, length);
    gPostedText[length] = '\0';
    // Release makes the finished text visible to the thread that sees state 2 with acquire, so
    // this store must stay after the copy.
    gPostedState.store(2, std::memory_order_release);
    return true;
}

bool showPostedAlert()
{
    // Reads and zeroes in one step, so a post dropped at the same moment is counted either now or
    // in the next call.
    const int dropped = gPostsDropped.exchange(0, std::memory_order_relaxed);
    if (dropped > 0)
        trace("showPostedAlert: %d further alerts were posted while one waited and are not shown", dropped);
    int expected = 2;
    if (!gPostedState.compare_exchange_strong(expected, 3, std::memory_order_acquire))
        return false;
    const std::string text = gPostedText;
    // Freed as soon as the text is copied and before the modal alert opens, so a post made while
    // it is open can wait for the next call.
    gPostedState.store(0, std::memory_order_release);
    // The result is ignored: true from here means that a text was waiting, even if showAlert
    // skipped or suppressed it.
    showAlert(text);
    return true;
}

bool hasPostedAlert() noexcept
{
    return gPostedState.load(std::memory_order_acquire) == 2;
}

void setAlertFunction(bool (*function)(const std::string&))
{
    gAlertFunction.store(function);
}

bool isAlertShowing()
{
    return gAlertShowing.load();
}

void setKeyStateFunction(tKeyStateFunction function)
{
    AlertState& s = alertState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.keyState = function;
}

bool hasKeyStateFunction()
{
    AlertState& s = alertState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.keyState != nullptr;
}

bool isKeyDown(int keyNumber)
{
    if (keyNumber < 1 || keyNumber > 4)
        return false;
    tKeyStateFunction keyState;
    {
        AlertState& s = alertState();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Copied so that the query runs without the lock and may itself use the functions of this
        // file.
        keyState = s.keyState;
    }
    return keyState ? keyState(keyNumber) : false;
}

// Reads up to length bytes but stops at a NUL. Each sequence is judged by its lead byte and the
// continuation bytes that follow; code point values are not checked.
std::string makeValidUtf8(const char* text, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::string result;
    result.reserve(length);

    auto escape = [](std::string& out, unsigned char byte) {
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    };

    size_t i = 0;
    while (i < length && bytes[i] != 0)
    {
        const unsigned char lead = bytes[i];
        if (lead < 0x80)
        {
            result += static_cast<char>(lead);
            ++i;
            continue;
        }
        if ((lead & 0x40) == 0) // a continuation byte with no lead byte
        {
            escape(result, lead);
            ++i;
            continue;
        }

        // Both forms grow side by side, because only the following bytes decide which is kept: E2
        // 82 AC stays as it is, while E2 82 followed by 'A' gives "%e2%82A".
        std::string raw(1, static_cast<char>(lead));
        std::string escaped;
        escape(escaped, lead);
        ++i;
        bool complete = false;
        for (int k = 0; k < 2; ++k)
        {
            if (i >= length || (bytes[i] & 0xC0) != 0x80)
                break; // broken: go on at the byte that broke it
            raw += static_cast<char>(bytes[i]);
            escape(escaped, bytes[i]);
            ++i;
            // A lead without bit 0x20 needs one continuation byte, one without 0x10 needs two. A
            // four-byte lead has both bits, so complete stays false: F0 9F 98 80 becomes
            // "%f0%9f%98%80", its last byte escaped as a stray one.
            const unsigned char lengthBit = k == 0 ? 0x20 : 0x10;
            if ((lead & lengthBit) == 0)
            {
                complete = true;
                break;
            }
        }
        result += complete ? raw : escaped;
    }
    return result;
}

// For the tests only, which declare it (tests/utilities/AlertsTestHooks.h).
void resetAlertsForTesting()
{
    AlertState& s = alertState();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Repeats the default given in AlertState; the two must change together.
        s.appName = "Tamber";
        s.presenter = nullptr;
        s.keyState = nullptr;
    }
    gAlertShowing.store(false);
    gAlertsSuppressed.store(false);
    gAlertFunction.store(nullptr);
    gPostedState.store(0);
    gPostsDropped.store(0);
}

namespace Vantor
{
namespace
{
// User space cannot read or write the debug registers on Linux (only a tracing
// process can, through ptrace), so both functions report that and change nothing.
void reportDebugRegistersUnavailable()
{
    if (gTraceFlag)
        trace("debug registers unavailable");
}
} // namespace

void traceHardwareBreakpoints()
{
    cTraceScope scope(true);
    scope.enter("%s", "void Vantor::traceHardwareBreakpoints()");
    reportDebugRegistersUnavailable();
}

void clearHardwareBreakpoints()
{
    cTraceScope scope(true);
    scope.enter("%s", "void Vantor::clearHardwareBreakpoints()");
    reportDebugRegistersUnavailable();
}
} // namespace Vantor
