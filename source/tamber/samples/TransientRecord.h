#pragma once
// One transient found by the sample analysis, as the analysis publishes its
// list in the store (a byte string of records one after the other) and the
// window's splice display reads it back. The layout is a byte format shared by
// both sides: 72 bytes, little-endian, the two unused words always zero.

#include <bit>
#include <cstddef>
#include <cstdint>

struct cTransientRecord
{
    static constexpr int kFingerprintValues = 9;

    int32_t samplePos = 0;                      ///< onset sample
    uint8_t unused0[4] = {};                    ///< always zero
    double samplePosFrac = 0.0;                 ///< where the onset search started, divided by the sample length
    float fingerPrint[kFingerprintValues] = {}; ///< the nine band values of the onset's spectral fingerprint
    float spectralCentroid = 0.0f;              ///< centroid of the nine values, 0 to 1
    float fpEnergy = 0.0f;                      ///< fingerprint energy in dB relative to the loudest transient (0 for it)
    float transVal = 0.0f;                      ///< largest envelope ratio during the transient, relative to the largest of all
    float peakVal = 0.0f;                       ///< largest absolute sample in the 20 ms after the onset
    uint8_t unused1[4] = {};                    ///< always zero
};

static_assert(std::endian::native == std::endian::little, "transient records are stored little-endian");
static_assert(sizeof(cTransientRecord) == 72);
static_assert(offsetof(cTransientRecord, samplePos) == 0);
static_assert(offsetof(cTransientRecord, samplePosFrac) == 8);
static_assert(offsetof(cTransientRecord, fingerPrint) == 16);
static_assert(offsetof(cTransientRecord, spectralCentroid) == 52);
static_assert(offsetof(cTransientRecord, fpEnergy) == 56);
static_assert(offsetof(cTransientRecord, transVal) == 60);
static_assert(offsetof(cTransientRecord, peakVal) == 64);
