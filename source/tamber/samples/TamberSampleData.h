#pragma once
// Samples as the user-resource cache holds them (loader slot 2): a compressed
// OBAC file decoded whole, or an audio file (WAV, AIFF, FLAC, Ogg Vorbis)
// decoded from its bytes; shared by the windows, the analyser and the
// sampler blocks that read its channels. The same decoding also loads a whole
// sample outside the cache, for the window's wave procedures and the export.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tamber/audiosample/TamberAudioSample.h"
#include "tamber/globals/TamberGlobalsUserResources.h"
#include "tamber/resources/TamberResourceStream.h"

/** A decoded sample in the user-resource cache. */
class cTamberSampleData : public Vantor::cAudioSample, public iUserResourceBase
{
public:
    using Vantor::cAudioSample::cAudioSample;
};

/**
 * Loads a sample: a name ending in ".obac" (any case) through the OBAC reader
 * (planar, 1 or 2 channels, the reader's rate truncated), anything else as an
 * audio file from its bytes. size = channels x frames x 4 (at most INT32_MAX).
 * A sample whose floats would take more than the cache's whole limit is
 * refused before it is decoded. Every refusal (decoder errors, a missing
 * resource) leaves the loader as a std::runtime_error "Cannot load sample
 * <path>: <reason>".
 */
void loadSampleResource(std::shared_ptr<iUserResourceBase>& out, pResourceInputStream stream, const char* path,
                        const std::string& extra, int32_t& size);

/**
 * Reads the whole sample (domain, path, flat) into memory through the services, decoded as loadSampleResource
 * decodes: an ".obac" name (any case) through the OBAC reader on one opened stream, anything else from the
 * resource's bytes. A missing resource throws the services' "no such file <domain>,<path> (note CASE SENSITIVE!)";
 * a decoder's refusal becomes "Cannot load sample <domain>,<path>: <reason>".
 */
std::shared_ptr<Vantor::cAudioSample> loadSampleObject(const std::string& domain, const std::string& path, bool flat);

/**
 * What the first mebibyte of a WAV or AIFF file of more bytes (stream's) tells of the whole file, without reading
 * the rest (cAudioSampleInfo from its first bytes): nullopt for a shorter file, another format, or one whose
 * samples start past those bytes. Throws the refusals of what those bytes show, and the stream's errors.
 */
std::optional<Vantor::cAudioSampleInfo> probeLongFileHeader(iRZResourceInputStream& stream);

/** Gives the cache the sample loader (slot 2), once per process, then refills its tables. */
void registerSampleResourceLoader();
