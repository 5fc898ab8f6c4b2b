#pragma once
// The key trigger block ("cMidiTrig"): layers notes. Each key can hold a list
// of up to 20 further note numbers; every event with that key number in its
// first data byte is followed by copies carrying the listed numbers (same
// time, status, second byte and fourth byte), whatever kind of event it is.
// The lists arrive from the window as 21-byte records (cKeyTrigRecord)
// appended to one of 128 byte-string objects, prefix + "KeyTrigInjected<n>";
// the block takes a text over when it changes (copying and emptying it in one
// atomic exchange of the store, so a record appended meanwhile is never lost),
// keeps its last record and empties the object. The window's "setKeyTrig"
// appends with the same operation (compareAndSetString), so neither side's
// write can hide the other's. A key's note-off ends the layers its note-on
// started, even when the key's list changed in between; a key struck again
// while its layers sound ends them before it strikes its layers again, so
// each layer note-on has its note-off.
//
// The notifications come through the engine's first queued handle, which the
// engine delivers on the audio thread between batches, so nothing here
// allocates after construction: the record buffer is reserved, and a text
// holding more records than that is emptied without effect and reported.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/blocks/BlockSystemBlock.h"
#include "utilities/AudioThreadFailures.h"

namespace Block
{

/** One key-trigger record as the injection objects hold it. */
#pragma pack(push, 1)
struct cKeyTrigRecord
{
    /** The key whose list the record sets; 127 and above are ignored. */
    uint8_t key;
    /** The notes played with the key, up to the first 0. */
    uint8_t notes[20];
};
#pragma pack(pop)

static_assert(sizeof(cKeyTrigRecord) == 21, "key-trigger records are stored as 21 bytes");

class cMidiTrigBlock final : public abcMidiFilter, public Model::iObserver
{
public:
    /** Records one injected text may hold; a longer one is emptied without effect. */
    static constexpr size_t kRecordReserve = 64;
    /** Notes one key can layer. */
    static constexpr size_t kMaxNotes = 20;

    explicit cMidiTrigBlock(const cCreateArguments& args);
    /** Removes its 128 listeners. */
    ~cMidiTrigBlock() override;

    /** Base preparation, room for every event with all its copies, and where refused texts are reported. */
    void prepare(float sampleRate) override;
    /** Takes an injected text over: its last record sets its key's list; the object is emptied in the same atomic
        step as it is read (a text the block cannot take without waiting is taken at the next batch). */
    void objectChanged(int id, int userId) override;

    /** The notes key layers, up to the first 0 (20 bytes). */
    const std::array<uint8_t, kMaxNotes>& getSlot(int32_t key) const { return fSlots[static_cast<size_t>(key)]; }

protected:
    void processMidiEvents(const cMidiBatch& input) noexcept override;

private:
    /** Copies and empties key's injection object in one atomic step and applies its last record. */
    void takeOver(size_t key) noexcept;
    /** Sets the list of the last of the count records taken. */
    void applyLastRecord(size_t count) noexcept;
    /** Takes over the texts that were in another writer's way at their notification. */
    void takeOverPending() noexcept;
    /** Emits a copy of event for each note of notes, up to the first 0. */
    void emitLayers(const PlugWrap::cMidiEvent& event, const std::array<uint8_t, kMaxNotes>& notes) noexcept;

    Model::pStore fStore;
    Model::ObserverHandle fHandle;
    std::array<std::array<uint8_t, kMaxNotes>, 128> fSlots{};
    /** Per key and channel: the layers its sounding note-on started. */
    std::array<std::array<uint8_t, kMaxNotes>, 128 * 16> fSounding{};
    /** Tries at one notification before a text is left for the next batch. */
    static constexpr int kTakeAttempts = 4;
    /** The bytes of the text taken last: whole records and a partial one at the end. */
    std::array<char, (kRecordReserve + 1) * sizeof(cKeyTrigRecord) - 1> fTaken{};
    /** Per key: a text left for the next batch. */
    std::array<bool, 128> fPending{};
    bool fAnyPending = false;
    std::array<int, 128> fInjectionIds{};
    std::shared_ptr<cAudioThreadFailures> fFailures;
};

/** Makes a cMidiTrigBlock. */
pBlock createMidiTrigBlock(const cCreateArguments& args);

} // namespace Block
