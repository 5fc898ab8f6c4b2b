#pragma once
// The draw-list records that draw data published elsewhere: bar lists that
// follow the record, recorded MIDI takes, the musical grid, spectra, the peaks
// and transients of a sample, goniometer rings and scrolling level histories.
// Each handler reads its record through cRecord, draws on the walk's
// destination and returns the index of the next record. Store data is read
// afresh per frame (DrawListStoreData.h) and every loop is bounded by the data
// it reads or by the pixels it can reach. Nothing of the window is touched, so
// the same handlers run on the paint thread and on the background drawer's.

#include <cstddef>

struct cWalk;

namespace DrawListData
{
/** Bars of the (top, bottom) pairs that follow the record, inside the record's rectangle. */
size_t drawRectBars(cWalk& walk, size_t i);
/** The note-ons of a recorded MIDI take: by drum lane, or scattered by velocity. */
size_t drawMidiData(cWalk& walk, size_t i);
/** The beat lines of a grid of N steps over a length in bars, with swing on the odd lines. */
size_t drawMusicalGrid(cWalk& walk, size_t i);
/** Spectrum bins named by an id list: centred bars or a heat strip. */
size_t drawFFT(cWalk& walk, size_t i);
/** A sample's peaks as an envelope, with its transients as markers and their details. */
size_t drawSpliceAudio(cWalk& walk, size_t i);
/** One or two goniometer rings of points named by id lists. */
size_t drawGonioRing(cWalk& walk, size_t i);
/** Up to three scrolling level histories, newest at the right, in one of ten modes. */
size_t drawAudioWave(cWalk& walk, size_t i);
} // namespace DrawListData
