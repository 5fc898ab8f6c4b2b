#pragma once
// The sample domain analyser of one sample-map run: it lists the sounds of
// resource domains (and sounds named one by one) in a stable order, reads the
// run's settings once, and turns each sound into one record: file facts and a
// header check, loudness, peak, drum features and druminess, a weighted and
// normalised spectrogram of the time after the transient, the mean spectral
// centroid and a category from the file name.
//
// A run (run) walks the work list sound by sound: it analyses each one, places
// it on the map (or, in dump mode, collects its spectrogram for the debug files)
// and hands the records to the script as Lua-table text in batches, through one
// store byte string that the script empties before the next batch goes in.
//
// The route: a script starts runProc with {proc = "runTsne", async = true}; the
// job (cRunProcJob on the window's pool) calls cLuaGGUIWindow::runSampleAnalysis,
// which builds an analyser over the script's arguments and runs run. Sound by
// sound nextItem reports progress, readSampleInfo and analyzeSample measure the
// sound (SampleDomainAnalyzerRecord.cpp), computeCoordinates places it
// (prediction, rotation, shift, scale, soft cap, flips; SampleDomainAnalyzerMap.cpp)
// and writeRecord appends its Lua-table text (SampleDomainAnalyzerText.cpp). At
// every batch-size position and at each domain's end publishBatch waits, 100 ms
// between looks and the stop check at each, until the output object is empty,
// then stores the batch (SampleDomainAnalyzerRun.cpp). A dump run
// ("runTsneDump") writes "spectrograms.bin", ".info" and ".csv" into "user"
// instead, from which "analysismodels map" makes a map model.
//
// One analyser serves one run on one thread; its settings never change after
// construction.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/model/Model.h"
#include "platform/model/ModelProgress.h"
#include "tamber/lua/LuaBindingValue.h"
#include "tamber/samples/NetworkModel.h"

class cSpectralFingerprintAnalyzer;
class cSpectralBands;
class cDrumFactorEstimator;

/** Analyses the sounds of a work list into sample records. */
class cSampleDomainAnalyzer
{
public:
    /** One sound to analyse. */
    struct cWorkItem
    {
        std::string domain;
        std::string path;
        bool flat = false; ///< true exactly for the domain "sound" (path is a bare file name)
    };

    /** What the analysis found out about one sound; numbers start at 0 and texts empty unless noted. */
    struct cSampleRecord
    {
        /** The record of item, with spectrogramSize zeros and "filename" taken from its path. */
        cSampleRecord(const cWorkItem& item, int32_t spectrogramSize);

        std::string normalizedPath;   ///< the file name for domain "sound", else the full path (UTF-8)
        std::string filename;         ///< the whole path of a flat item, else the part after its last "/" or "\"
        std::string domain;
        std::string category;         ///< a name of the category list; empty when the header check stopped first
        int64_t fileModifiedTime = 0; ///< seconds since 1970
        int64_t fileAddedTime = 0;    ///< seconds since 1970: when the sound was analysed
        uint64_t fileSize = 0;        ///< bytes
        std::string fileHash;         ///< MD5 of the bytes, 32 lower-case hex digits
        std::string unsupported;      ///< empty, or "SampleRate", "NumChannels", "Length", "SampleHeaderException", "AnalyzerException"
        int32_t sampleRate = 0;       ///< Hz, from the header
        int32_t nChannels = 0;
        std::string format;           ///< lower-case extension; empty for OBAC sounds
        int32_t offset = 0;           ///< transient onset in samples of the file's rate
        int32_t length = 0;           ///< frames per channel, from the header
        float lengthMs = 0.0f;
        float centroid = 0.0f;        ///< mean normalised spectral centroid of the slices
        float druminess = -1.0f;
        float lateTransient = -1.0f;
        float loudness = 0.0f;        ///< dB
        float peak = 0.0f;            ///< linear
        std::vector<float> coords;    ///< map coordinates
        std::string path;             ///< the resource path as the work item holds it
        bool flat = false;
        std::vector<float> spectrogram; ///< slice after slice, "nFFTBuckets" values each
        std::vector<float> samples;     ///< mono at 44100 Hz, with the analysis window's zeros appended
        int32_t categoryIndex = 0;      ///< position of category in the category list
    };

    /** The sorted sounds of the run, where the run is in it, and the current record. */
    struct cWorkList
    {
        /** Appends one item. */
        void append(const std::string& domain, const std::string& path, bool flat);

        std::vector<cWorkItem> items;
        int32_t position = -1;                  ///< index of the current item; -1 before the first
        std::string pendingEndOfDomain;         ///< domain whose batch must be closed before the next sound
        std::unique_ptr<cSampleRecord> current; ///< the current item's record; none before the first
    };

    /** Band values and widths that a band record points into, sized for one run. */
    class cBandStorage
    {
    public:
        /** count zero values and widths 511 x r^k / sum of r^j with r = e^(ln 512 / count), which add up to 511 bins. */
        explicit cBandStorage(int32_t count);
        cBandStorage(const cBandStorage&) = delete;
        cBandStorage& operator=(const cBandStorage&) = delete;
        /** Points bands at these arrays and sets its count. */
        void attach(cSpectralBands& bands);
        std::vector<float> values;
        std::vector<double> widths;
    };

    /** The category names in order; the last one, "Unknown", is every sound that cannot be classified. */
    static const std::vector<std::string>& categoryList();
    /** Index of "Unknown" in the category list. */
    static constexpr int32_t kUnknownCategory = 9;

    /**
     * Reads the procedure's argument list (its name first, then options, domains, explicit sounds, settings,
     * output object name and batch size),
     * lists the sounds and loads the map model named by the settings. Throws LuaBind::TypeMismatchError for a
     * value of the wrong type or a missing required key, std::invalid_argument for fewer than six arguments
     * and for settings out of range; everything built so far is released.
     */
    cSampleDomainAnalyzer(const LuaBind::LuaValueList& arguments, Model::iProgress& progress, Model::pStore store,
                          Model::iCheckStop* stopChecker = nullptr);
    ~cSampleDomainAnalyzer();
    cSampleDomainAnalyzer(const cSampleDomainAnalyzer&) = delete;
    cSampleDomainAnalyzer& operator=(const cSampleDomainAnalyzer&) = delete;

    /**
     * Reads the current record's file facts and header: false drops the item (missing, unreadable, too large
     * for the decoders); true keeps it, with "unsupported" empty or naming why it is not analysed.
     */
    bool readSampleInfo();
    /** Sets the current record's category from a tagged file name (domains "app" and "sound" only). */
    void parseFilenameTags();
    /**
     * Decodes the current record's sound and fills loudness, peak, druminess, late transient, offset,
     * spectrogram and centroid; throws on any failure (the record is left partly filled).
     */
    void analyzeSample(cSpectralFingerprintAnalyzer& analyzer, cSpectralBands& bands,
                       cDrumFactorEstimator& estimator);

    /**
     * The whole run over the work list. Normal mode places every analysed sound on the map and hands every kept
     * record over; dump mode hands over only the records of sounds it could not analyse and writes the debug files
     * "spectrograms.bin", "spectrograms.info" and "spectrograms.csv" into the domain "user" at its end. Before any
     * batch it refuses (std::invalid_argument) an output name that names no store object, a drum-factor model of
     * fewer than 2 outputs and, in normal mode, a map model that did not load, has no layer, holds a weight or bias
     * that is no finite number or does not take a spectrogram plus druminess. A stop checker that throws ends the
     * run with its exception; one bad sound costs only that sound.
     */
    void run(bool dump);
    /** Advances the work list; false ends the run. A domain's end is its own turn (the pending end of domain). */
    bool nextItem();
    /**
     * Closes batchText with the status, waits (100 ms between looks, asking the stop checker each time) until the
     * object outputId is empty, stores the text there with its terminating NUL in one step against other writers,
     * and starts batchText afresh. Without a reader elsewhere (setReaderRunsElsewhere false) an object that still
     * holds a batch is refused with std::runtime_error instead of waited for.
     */
    void publishBatch(std::string& batchText, int32_t outputId, const std::string& status);
    /**
     * Whether the object's reader runs on another thread than the run (true at first). A run on the reader's own
     * thread could only wait for ever for a batch to be taken, so it fails there instead.
     */
    void setReaderRunsElsewhere(bool elsewhere) noexcept { readerRunsElsewhere = elsewhere; }
    /** The record text of record as Lua table-constructor text; an unsupported record first takes its fixed values. */
    std::string writeRecord(cSampleRecord& record);
    /** The text that starts every batch. */
    const std::string& getHeaderText() const noexcept { return headerText; }
    /** The text that closes a batch with status ("" for a batch cut by its size, else the domain it closes). */
    static std::string batchStatusText(const std::string& status);
    /**
     * The current record's map coordinates from its spectrogram and druminess: prediction, rotation, calibration
     * ranges (while recalculating), shift, scale, soft logarithmic cap and flips, in that order.
     */
    void computeCoordinates();
    /** Sets every calibration range to (+inf, -inf) and the largest range to 0. */
    void startCalibration();
    /** The per-axis shift and scale that map the ranges seen into 0..1, as the run's end reports them. */
    std::string calibrationReport() const;
    /** One (minimum, maximum) per calibration axis, in the order of the axes. */
    const std::vector<std::pair<float, float>>& getCalibrationRanges() const noexcept { return calibrationRanges; }
    float getLargestCalibrationRange() const noexcept { return largestCalibrationRange; }

    /** The work list. */
    cWorkList& getWorkList() noexcept { return workList; }
    /** Bands per time slice. */
    int32_t getBucketCount() const noexcept { return nFFTBuckets; }
    /** Samples at 44100 Hz analysed after the transient (recomputed from the hop pairs when there are several). */
    int32_t getCropLength() const noexcept { return fftCropLength; }
    /** The hop list as given. */
    const std::vector<int32_t>& getHops() const noexcept { return hops; }
    /** Time slices per sound. */
    int32_t getSliceCount() const noexcept { return sliceCount; }
    /** Floats per spectrogram: slices x bands. */
    int32_t getSpectrogramSize() const noexcept { return spectrogramSize; }
    /** Strength of the hearing-curve weighting; 0 switches it off. */
    float getHearingWeight() const noexcept { return weightToHumanHearingFactor; }
    /** True: spectrograms are divided by their sum; false: by their maximum (gain at most 3.16). */
    bool usesPlainNormalization() const noexcept { return usePlainNormalization; }
    /** Laplacian pyramid flag and weights: read and kept, without effect on the analysis. */
    bool usesLaplacianPyramid() const noexcept { return useLaplacianPyramid; }
    const std::vector<float>& getLaplacianWeights() const noexcept { return laplacianWeights; }
    /** Resource names of the map model and of the drum-factor network text in the domain "app". */
    const std::string& getMapModelName() const noexcept { return tsneWeightsFilename; }
    const std::string& getDrumModelName() const noexcept { return drumWeightsFilename; }
    /** The map model; true from isMapModelLoaded when its blob was read to the end. */
    cNetworkModel& getMapModel() noexcept { return mapModel; }
    bool isMapModelLoaded() const noexcept { return mapModelLoaded; }
    /** Per-axis shift, scale and log-cap factor (defaults 0, 1, 1 per map output when not given). */
    const std::vector<float>& getShifts() const noexcept { return shiftPerAxis; }
    const std::vector<float>& getScales() const noexcept { return scalePerAxis; }
    const std::vector<float>& getLogCapFactors() const noexcept { return logCapPerAxis; }
    const std::vector<int32_t>& getFlipAxes() const noexcept { return flipAxes; }
    const std::vector<int32_t>& getRotationAxes() const noexcept { return rotationAxes; }
    /** The rotation (cos a, -sin a, sin a, cos a), row by row. */
    const float* getRotationMatrix() const noexcept { return rotationMatrix; }
    /** Radians. */
    float getRotationAngle() const noexcept { return rotationAngle; }
    /** True with exactly two rotation axes and an angle other than 0. */
    bool isRotationOn() const noexcept { return rotationOn; }
    bool recalculatesCalibration() const noexcept { return recalculateCalibrationSettings; }
    const std::vector<int32_t>& getCalibrationAxes() const noexcept { return calibrationAxes; }
    /** Store float names: loudness time window and high boost; envelope threshold, peak threshold, silence length. */
    const std::string& getTimeWindowName() const noexcept { return timeWindowParamName; }
    const std::string& getHighBoostName() const noexcept { return highBoostParamName; }
    const std::string& getEnvelopeThresholdName() const noexcept { return envThresName; }
    const std::string& getPeakThresholdName() const noexcept { return peakThresName; }
    const std::string& getSilenceLengthName() const noexcept { return silenceLengthName; }
    /** Store object through which batches are handed over, and sounds per batch (at least 1). */
    const std::string& getOutputName() const noexcept { return outputName; }
    int32_t getBatchSize() const noexcept { return batchSize; }

private:
    void readArguments(const LuaBind::LuaValueList& arguments);
    void readSpectrogramSettings(const LuaBind::LuaValue& settings);
    void readModelSettings(const LuaBind::LuaValue& settings);
    void readCalibrationSettings(const LuaBind::LuaValue& settings);
    void readAxisTransformations(const LuaBind::LuaValue& settings);
    void readLoudnessSettings(const LuaBind::LuaValue& settings);
    void readTrimSettings(const LuaBind::LuaValue& settings);
    /**
     * Slice count, spectrogram size and (with several hops) crop length from the hop list; refuses bad hops
     * and spectrograms larger than the map model's input limit.
     */
    void deriveSizes();
    /** Refuses axis indices and per-axis lists that do not fit a map model with layers. */
    void checkAxesAgainstModel() const;
    /** The current record, or std::logic_error when there is none. */
    cSampleRecord& currentRecord();
    /** The store float named name times factor, or fallback when the store has no such object. */
    float storeSetting(const std::string& name, float factor, float fallback) const;

    /** The spectrograms, their count and the CSV text a dump run collects. */
    struct cDumpCollection
    {
        std::vector<float> spectrograms;
        int32_t floatsPerSpectrogram = 0;
        int32_t count = 0;
        std::string csv;
    };
    /** Refuses a run whose map model cannot place sounds (also one holding a NaN or an infinity), or whose output
        object does not exist. */
    void checkRunnable(bool dump, int32_t outputId) const;
    /** Adds the current record's spectrogram and CSV line; refuses a collection that no longer fits one file. */
    void addToDump(cDumpCollection& dump);
    /** What one try to hand a batch over found. */
    enum class eHandOver
    {
        done,     ///< the object was empty and now holds the batch
        occupied, ///< the object still holds the batch before
        busy,     ///< another write was in the way: try again
    };
    /** Stores text (with its NUL) in the object outputId when the object is empty. */
    eHandOver tryHandOver(int32_t outputId, const std::string& text);
    /** Writes the three debug files, each replacing the one before. */
    static void writeDump(const cDumpCollection& dump);
    /** What one turn made of its sound. */
    enum class eItemOutcome
    {
        dropped,         ///< missing, unreadable or failed: nothing is handed over
        analysedForDump, ///< a dump run analysed it: its spectrogram goes into the collection
        recordWritten,   ///< its record text was appended to the batch
    };
    /** One turn of the run for the current item; a record it writes goes to the end of batchText. */
    eItemOutcome runItem(bool dump, std::string& batchText, cSpectralFingerprintAnalyzer& analyzer,
                         cSpectralBands& bands, cDrumFactorEstimator& estimator);

    std::string headerText = "{\n[\"sampleData\"] = {\n";
    Model::iProgress& progress;
    Model::pStore store;
    Model::iCheckStop* stopChecker = nullptr;
    bool readerRunsElsewhere = true;
    std::string outputName;
    int32_t batchSize = 0;
    cWorkList workList;
    int32_t nFFTBuckets = 0;
    int32_t fftCropLength = 0;
    std::vector<int32_t> hops;
    bool multipleHops = false;
    float weightToHumanHearingFactor = 0.0f;
    bool usePlainNormalization = false;
    bool useLaplacianPyramid = false;
    std::vector<float> laplacianWeights;
    int32_t sliceCount = 0;
    int32_t spectrogramSize = 0;
    std::string tsneWeightsFilename;
    std::string drumWeightsFilename;
    cNetworkModel mapModel;
    bool mapModelLoaded = false;
    std::vector<float> shiftPerAxis;
    std::vector<float> scalePerAxis;
    std::vector<int32_t> rotationAxes;
    float rotationMatrix[4] = {1.0f, -0.0f, 0.0f, 1.0f};
    float rotationAngle = 0.0f;
    bool rotationOn = false;
    std::vector<float> logCapPerAxis;
    std::vector<int32_t> flipAxes;
    bool recalculateCalibrationSettings = false;
    std::vector<int32_t> calibrationAxes;
    std::vector<std::pair<float, float>> calibrationRanges;
    float largestCalibrationRange = 0.0f;
    std::string timeWindowParamName;
    std::string highBoostParamName;
    std::string envThresName;
    std::string peakThresName;
    std::string silenceLengthName;
    // The domain whose folder the progress texts name, and that folder (looked up once per domain).
    std::string progressDomain;
    std::string progressFolder;
};
