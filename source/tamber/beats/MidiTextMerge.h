#pragma once
// Whole MIDI files as hex text (how takes travel between instances and
// scripts): merging the texts of several instances into one file, and turning
// a text's first track into raw events with absolute times.

#include <cstdint>
#include <string>
#include <vector>

/**
 * Merges MIDI texts into one single-track file: the first text that yields a track gives the header (else 960
 * ticks per quarter, 500000 microseconds per quarter, 4/4), the later ones add their tracks that hold events,
 * then every track is merged in time order, all channels, with an event equal to the previous one at the same
 * tick dropped (never a note-off; a dropped note-on takes its note-off, so notes stay in pairs). Empty texts are
 * skipped; a text is used for whatever tracks its reader produced, even when it is malformed. Answers false, and
 * leaves merged alone, when no text yielded a track; else merged holds the hex text with its terminating zero.
 */
bool mergeMidiTexts(const std::vector<std::string>& texts, std::vector<char>& merged);

/**
 * The events of a MIDI text's first track as 8-byte records (PlugWrap::cMidiEvent) whose time field holds the
 * absolute tick (32 bits, wrapping), appended to the emptied events. Empty when the text is no well-formed MIDI
 * file or its first track has no event.
 */
void midiTextToAbsoluteEvents(const char* text, std::vector<uint8_t>& events);
