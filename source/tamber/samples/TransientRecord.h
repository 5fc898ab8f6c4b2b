#pragma once
// One transient found by the sample analysis, as the analysis publishes its
// list in the store (a byte string of records one after the other) and the
// window's splice display reads it back. The layout is a byte format shared by
// both sides: 72 bytes, packed, host byte order.

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct cTransientRecord
{
    int32_t samplePos;       ///< the transient's sample frame
    uint8_t unused0[4];
    double samplePosFrac;    ///< the same position as a fraction of the sample's length, 0..1
    float fingerPrint[9];    ///< the band energies around the transient
    float spectralCentroid;  ///< the spectral centroid around the transient
    float fpEnergy;          ///< the summed energy of the finger print
    float transVal;          ///< the transient detector's value
    float peakVal;           ///< the peak level after the transient
    uint8_t unused1[4];
};
#pragma pack(pop)

static_assert(sizeof(cTransientRecord) == 72);
static_assert(offsetof(cTransientRecord, samplePos) == 0);
static_assert(offsetof(cTransientRecord, samplePosFrac) == 8);
static_assert(offsetof(cTransientRecord, fingerPrint) == 16);
static_assert(offsetof(cTransientRecord, spectralCentroid) == 52);
static_assert(offsetof(cTransientRecord, fpEnergy) == 56);
static_assert(offsetof(cTransientRecord, transVal) == 60);
static_assert(offsetof(cTransientRecord, peakVal) == 64);
