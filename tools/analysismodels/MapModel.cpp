#include "MapModel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tamber/samples/NetworkModel.h"
#include "utilities/StringUtils.h"

namespace mapmodel
{

namespace
{

const char* const kCsvHeader = "path,freqBands,timeSlices,category,channels,sampleRate,drumfactor";
// The fields after the path, which may itself hold commas.
constexpr size_t kFieldsAfterPath = 6;
constexpr size_t kInfoBytes = 8;

// Block size beyond the requested axes: extra vectors make the leading ones settle much faster.
constexpr size_t kExtraVectors = 8;
constexpr int kMaxIterations = 1000;
// A Ritz pair counts as settled when its residual is this small against the largest variance.
constexpr double kResidualTolerance = 1e-10;
// Below this share of the total variance a direction is rounding noise, not spread of the sounds.
constexpr double kNoiseShare = 1e-10;

[[noreturn]] void refuse(const std::string& message)
{
    throw std::runtime_error(message);
}

std::string joinPath(const std::string& folder, const char* name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

/** The bytes of a file; refuses one that cannot be opened or read. */
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        refuse(path + ": cannot be read");
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size < 0 || !file)
        refuse(path + ": cannot be read");
    std::string bytes(static_cast<size_t>(size), '\0');
    file.read(bytes.data(), size);
    if (file.gcount() != size)
        refuse(path + ": cannot be read to its end");
    return bytes;
}

/** The size of a file that can be opened, or a refusal naming it. */
uint64_t fileSize(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        refuse(path + ": cannot be read");
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0 || !file)
        refuse(path + ": cannot be read");
    return static_cast<uint64_t>(size);
}

uint32_t readWord(const unsigned char* at) noexcept
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

void appendWord(std::vector<uint8_t>& blob, uint32_t word)
{
    for (int shift = 0; shift < 32; shift += 8)
        blob.push_back(static_cast<uint8_t>(word >> shift));
}

void appendFloat(std::vector<uint8_t>& blob, float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    appendWord(blob, bits);
}

struct sDumpInfo
{
    int32_t floatsPerSpectrogram = 0;
    int32_t count = 0;
};

sDumpInfo readInfo(const std::string& path)
{
    if (const uint64_t size = fileSize(path); size != kInfoBytes)
        refuse(path + ": holds " + std::to_string(size) + " bytes, not " + std::to_string(kInfoBytes));
    const std::string bytes = readFile(path);
    if (bytes.size() != kInfoBytes)
        refuse(path + ": holds " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(kInfoBytes));
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    sDumpInfo info;
    info.floatsPerSpectrogram = static_cast<int32_t>(readWord(at));
    info.count = static_cast<int32_t>(readWord(at + 4));
    if (info.floatsPerSpectrogram < 0 || info.count < 0)
        refuse(path + ": negative counts (" + std::to_string(info.floatsPerSpectrogram) + " floats per spectrogram, " +
               std::to_string(info.count) + " spectrograms)");
    return info;
}

struct sSoundLine
{
    std::string path;
    float druminess = 0.0f;
};

/** The lines of text without their "\n" (and a "\r" before it); a last line without "\n" counts too. */
std::vector<std::string_view> splitLines(const std::string& text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

/**
 * The path and druminess of one data line, taken from its end (the path itself may hold commas); false when the
 * line does not end in the six fields. A line that ends in them but does not fit the info is refused.
 */
bool parseSoundLine(std::string_view line, const sDumpInfo& info, const std::string& where, sSoundLine& sound)
{
    std::string_view rest = line;
    std::string fields[kFieldsAfterPath];
    for (size_t f = kFieldsAfterPath; f-- > 0;)
    {
        const size_t comma = rest.rfind(',');
        if (comma == std::string_view::npos)
            return false;
        fields[f] = std::string(rest.substr(comma + 1));
        rest = rest.substr(0, comma);
    }
    int64_t bands = 0, slices = 0;
    if (!parseWholeInteger(fields[0], bands) || !parseWholeInteger(fields[1], slices))
        return false;
    const char* begin = fields[5].c_str();
    const char* end = begin;
    const double druminess = parseLeadingDoubleC(begin, &end);
    if (fields[5].empty() || end != begin + fields[5].size())
        refuse(where + ": drumfactor \"" + fields[5] + "\" is not a number");
    if (bands < 1 || slices < 1)
        refuse(where + ": freqBands \"" + fields[0] + "\" and timeSlices \"" + fields[1] +
               "\" must be positive whole numbers");
    // Either factor alone beyond the spectrogram size cannot multiply to it (and the product could overflow).
    if (bands > info.floatsPerSpectrogram || slices > info.floatsPerSpectrogram ||
        bands * slices != info.floatsPerSpectrogram)
        refuse(where + ": " + std::to_string(bands) + " freqBands x " + std::to_string(slices) +
               " timeSlices is not the " + std::to_string(info.floatsPerSpectrogram) +
               " floats per spectrogram of spectrograms.info");
    sound = {std::string(rest), static_cast<float>(druminess)};
    return true;
}

/**
 * The druminess and path of every data line; refuses a header, line count or line that does not fit the info. A
 * line feed inside a path (file names may hold one) splits its line: the pieces are joined again until the line
 * ends in its six fields.
 */
std::vector<sSoundLine> readSoundLines(const std::string& path, const sDumpInfo& info)
{
    // A line is a path (at most a few KiB) and six short fields: a file far larger cannot be this dump's.
    constexpr uint64_t kMostBytesPerLine = 16384;
    const uint64_t size = fileSize(path);
    if (size > (static_cast<uint64_t>(info.count) + 1) * kMostBytesPerLine)
        refuse(path + ": holds " + std::to_string(size) + " bytes, far more than " + std::to_string(info.count) +
               " sound lines take");
    const std::string text = readFile(path);
    const std::vector<std::string_view> lines = splitLines(text);
    if (lines.empty() || lines[0] != kCsvHeader)
        refuse(path + ": the first line is not the header \"" + kCsvHeader + "\"");

    std::vector<sSoundLine> sounds;
    sounds.reserve(static_cast<size_t>(info.count));
    std::string pending;
    size_t firstLine = 0;
    for (size_t k = 1; k < lines.size(); ++k)
    {
        if (pending.empty())
            firstLine = k;
        else
            pending += '\n';
        pending += lines[k];
        sSoundLine sound;
        if (!parseSoundLine(pending, info, path + ": line " + std::to_string(firstLine + 1), sound))
            continue;
        sounds.push_back(std::move(sound));
        pending.clear();
    }
    if (!pending.empty())
        refuse(path + ": line " + std::to_string(firstLine + 1) + ": fewer than " +
               std::to_string(kFieldsAfterPath + 1) + " fields");
    if (sounds.size() != static_cast<size_t>(info.count))
        refuse(path + ": holds " + std::to_string(sounds.size()) + " sound lines, but spectrograms.info counts " +
               std::to_string(info.count) + " spectrograms");
    return sounds;
}

/** The dumped sounds as model inputs, one row of P floats per sound that gives usable inputs. */
struct sInputs
{
    size_t columns = 0;
    size_t rows = 0;
    std::vector<float> values; ///< rows x columns
    size_t skipped = 0;
};

/**
 * The inputs cNetworkModel::predict forms from each spectrogram and druminess. They are taken from
 * predict itself, through a model whose one layer has no outputs, so that the map is fitted to the
 * very numbers it will be fed.
 */
sInputs readInputs(const std::string& binPath, const sDumpInfo& info, const std::vector<sSoundLine>& sounds)
{
    const size_t floats = static_cast<size_t>(info.floatsPerSpectrogram);
    sInputs inputs;
    inputs.columns = floats + 1;

    std::vector<uint8_t> blob;
    appendWord(blob, static_cast<uint32_t>(inputs.columns));
    appendWord(blob, 1);
    appendWord(blob, 0);
    appendWord(blob, 0);
    cNetworkModel inputModel;
    if (!inputModel.load(blob.data(), blob.size()))
        throw std::logic_error("the input model does not load");

    std::ifstream bin(binPath, std::ios::binary);
    if (!bin)
        refuse(binPath + ": cannot be read");
    std::vector<char> bytes(floats * 4);
    std::vector<float> spectrogram(floats);
    // The sizes were checked against the file, so this holds no more than the file does.
    inputs.values.reserve(sounds.size() * inputs.columns);
    for (size_t n = 0; n < sounds.size(); ++n)
    {
        bin.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (static_cast<size_t>(bin.gcount()) != bytes.size())
            refuse(binPath + ": ends within spectrogram " + std::to_string(n));
        for (size_t i = 0; i < floats; ++i)
        {
            const uint32_t bits = readWord(reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i);
            std::memcpy(&spectrogram[i], &bits, sizeof bits);
        }
        // The same float sum, in the same order, as predict's normalisation.
        float sum = 0.0f;
        for (float value : spectrogram)
            sum += value;
        const std::string which = "sound " + std::to_string(n) + " (" + sounds[n].path + ")";
        if (!(sum > 0.0f) || !std::isfinite(sum))
        {
            std::fprintf(stderr, "analysismodels: skipped %s: its spectrogram sums to %s\n", which.c_str(),
                         formatDoubleC("%g", sum).c_str());
            ++inputs.skipped;
            continue;
        }
        inputModel.predict(spectrogram, sounds[n].druminess);
        const std::vector<float>& row = inputModel.getInput();
        if (!std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); }))
        {
            std::fprintf(stderr, "analysismodels: skipped %s: its inputs are not finite (a spectrogram value below 0 or "
                         "not finite, or drumfactor %s)\n",
                         which.c_str(), formatDoubleC("%f", sounds[n].druminess).c_str());
            ++inputs.skipped;
            continue;
        }
        inputs.values.insert(inputs.values.end(), row.begin(), row.end());
        ++inputs.rows;
    }
    return inputs;
}

/** Deterministic pseudo-random numbers in [-1, 1) (splitmix64), for starting vectors. */
class cStartValues
{
public:
    double next() noexcept
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
    }

private:
    uint64_t state = 20260131;
};

double dot(const double* a, const double* b, size_t n) noexcept
{
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

/**
 * Makes the count columns of q (each n doubles, back to back) orthonormal, in order, by modified
 * Gram-Schmidt run twice. A column that nothing is left of (the data hold fewer directions) is
 * replaced by a start vector made orthogonal to those before it.
 */
void orthonormalise(std::vector<double>& q, size_t count, size_t n, cStartValues& start)
{
    for (size_t c = 0; c < count; ++c)
    {
        double* v = q.data() + c * n;
        for (int attempt = 0;; ++attempt)
        {
            const double before = std::sqrt(dot(v, v, n));
            for (int pass = 0; pass < 2; ++pass)
                for (size_t d = 0; d < c; ++d)
                {
                    const double* u = q.data() + d * n;
                    const double projection = dot(v, u, n);
                    for (size_t i = 0; i < n; ++i)
                        v[i] -= projection * u[i];
                }
            const double after = std::sqrt(dot(v, v, n));
            if (after > 1e-12 * before && std::isfinite(after))
            {
                for (size_t i = 0; i < n; ++i)
                    v[i] /= after;
                break;
            }
            if (attempt == 8)
                throw std::logic_error("no orthogonal start vector found");
            for (size_t i = 0; i < n; ++i)
                v[i] = start.next();
        }
    }
}

/**
 * Eigenvalues (descending) and unit eigenvectors of the symmetric n x n matrix a (row-major) by
 * cyclic Jacobi rotations. vectors[r * n + c] is element r of the vector of values[c].
 */
void symmetricEigen(std::vector<double> a, size_t n, std::vector<double>& values, std::vector<double>& vectors)
{
    std::vector<double> v(n * n, 0.0);
    for (size_t i = 0; i < n; ++i)
        v[i * n + i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep)
    {
        double off = 0.0, diagonal = 0.0;
        for (size_t p = 0; p < n; ++p)
        {
            diagonal += a[p * n + p] * a[p * n + p];
            for (size_t q = p + 1; q < n; ++q)
                off += a[p * n + q] * a[p * n + q];
        }
        if (off <= 1e-32 * diagonal || off == 0.0)
            break;
        for (size_t p = 0; p < n; ++p)
            for (size_t q = p + 1; q < n; ++q)
            {
                const double apq = a[p * n + q];
                if (apq == 0.0)
                    continue;
                // The rotation (columns p' = c p - s q, q' = s p + c q) that zeroes a[p][q].
                const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
                const double t = std::fabs(theta) > 1e150
                                     ? 0.5 / theta
                                     : (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                for (size_t k = 0; k < n; ++k)
                {
                    const double akp = a[k * n + p], akq = a[k * n + q];
                    a[k * n + p] = c * akp - s * akq;
                    a[k * n + q] = s * akp + c * akq;
                }
                for (size_t k = 0; k < n; ++k)
                {
                    const double apk = a[p * n + k], aqk = a[q * n + k];
                    a[p * n + k] = c * apk - s * aqk;
                    a[q * n + k] = s * apk + c * aqk;
                }
                for (size_t k = 0; k < n; ++k)
                {
                    const double vkp = v[k * n + p], vkq = v[k * n + q];
                    v[k * n + p] = c * vkp - s * vkq;
                    v[k * n + q] = s * vkp + c * vkq;
                }
            }
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return a[x * n + x] > a[y * n + y]; });
    values.assign(n, 0.0);
    vectors.assign(n * n, 0.0);
    for (size_t c = 0; c < n; ++c)
    {
        values[c] = a[order[c] * n + order[c]];
        for (size_t r = 0; r < n; ++r)
            vectors[r * n + c] = v[r * n + order[c]];
    }
}

/**
 * The input rows centred by their mean, as an operator: the covariance (unnormalised) is applied as
 * X^T (X q) without ever forming a P x P or N x N matrix, so the cost stays linear in both the
 * number of sounds and the number of inputs.
 */
class cCentredRows
{
public:
    cCentredRows(const sInputs& inputs, const std::vector<double>& mean) : inputs(inputs), mean(mean), row(inputs.columns) {}

    /** w (rows x count) = X q for count columns q of P doubles. */
    void times(const std::vector<double>& q, size_t count, std::vector<double>& w)
    {
        w.assign(inputs.rows * count, 0.0);
        for (size_t n = 0; n < inputs.rows; ++n)
        {
            centre(n);
            for (size_t c = 0; c < count; ++c)
                w[n * count + c] = dot(row.data(), q.data() + c * inputs.columns, inputs.columns);
        }
    }

    /** z (count columns of P doubles) = X^T w. */
    void transposedTimes(const std::vector<double>& w, size_t count, std::vector<double>& z)
    {
        z.assign(count * inputs.columns, 0.0);
        for (size_t n = 0; n < inputs.rows; ++n)
        {
            centre(n);
            for (size_t c = 0; c < count; ++c)
            {
                const double weight = w[n * count + c];
                double* out = z.data() + c * inputs.columns;
                for (size_t i = 0; i < inputs.columns; ++i)
                    out[i] += weight * row[i];
            }
        }
    }

    /** The sum of the squared centred values: the total variance, unnormalised. */
    double totalSquares()
    {
        double sum = 0.0;
        for (size_t n = 0; n < inputs.rows; ++n)
        {
            centre(n);
            sum += dot(row.data(), row.data(), inputs.columns);
        }
        return sum;
    }

private:
    void centre(size_t n)
    {
        const float* x = inputs.values.data() + n * inputs.columns;
        for (size_t i = 0; i < inputs.columns; ++i)
            row[i] = static_cast<double>(x[i]) - mean[i];
    }

    const sInputs& inputs;
    const std::vector<double>& mean;
    std::vector<double> row;
};

struct sComponents
{
    std::vector<double> vectors;   ///< axes unit vectors of P doubles, back to back
    std::vector<double> variances; ///< the sum of squared projections along each, unnormalised
    bool settled = false;
};

/**
 * The leading axes principal components by subspace iteration with Rayleigh-Ritz steps on a block a
 * little wider than axes. Each component's largest-magnitude element is made positive, so that the
 * same dump always gives the same signs.
 */
sComponents principalComponents(cCentredRows& data, size_t columns, size_t axes)
{
    const size_t block = std::min(axes + kExtraVectors, columns);
    cStartValues start;
    std::vector<double> q(block * columns);
    for (double& value : q)
        value = start.next();
    orthonormalise(q, block, columns, start);

    std::vector<double> w, z, h(block * block), values, rotation;
    std::vector<double> ritz(block * columns), image(block * columns);
    sComponents result;
    for (int iteration = 1;; ++iteration)
    {
        data.times(q, block, w);
        data.transposedTimes(w, block, z);
        const size_t rows = w.size() / block;
        for (size_t c = 0; c < block; ++c)
            for (size_t d = c; d < block; ++d)
            {
                double sum = 0.0;
                for (size_t n = 0; n < rows; ++n)
                    sum += w[n * block + c] * w[n * block + d];
                h[c * block + d] = h[d * block + c] = sum;
            }
        symmetricEigen(h, block, values, rotation);

        // Ritz vectors q S and their images under the covariance, z S.
        std::fill(ritz.begin(), ritz.end(), 0.0);
        std::fill(image.begin(), image.end(), 0.0);
        for (size_t c = 0; c < block; ++c)
            for (size_t r = 0; r < block; ++r)
            {
                const double s = rotation[r * block + c];
                const double* qr = q.data() + r * columns;
                const double* zr = z.data() + r * columns;
                double* vc = ritz.data() + c * columns;
                double* ic = image.data() + c * columns;
                for (size_t i = 0; i < columns; ++i)
                {
                    vc[i] += s * qr[i];
                    ic[i] += s * zr[i];
                }
            }

        double worst = 0.0;
        for (size_t c = 0; c < axes; ++c)
        {
            const double* vc = ritz.data() + c * columns;
            const double* ic = image.data() + c * columns;
            double squares = 0.0;
            for (size_t i = 0; i < columns; ++i)
            {
                const double residual = ic[i] - values[c] * vc[i];
                squares += residual * residual;
            }
            worst = std::max(worst, std::sqrt(squares));
        }
        result.settled = worst <= kResidualTolerance * std::max(values[0], std::numeric_limits<double>::min());
        if (result.settled || iteration == kMaxIterations)
            break;
        q = image;
        orthonormalise(q, block, columns, start);
    }

    result.vectors.assign(ritz.begin(), ritz.begin() + static_cast<std::ptrdiff_t>(axes * columns));
    result.variances.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(axes));
    for (size_t c = 0; c < axes; ++c)
    {
        double* v = result.vectors.data() + c * columns;
        size_t largest = 0;
        for (size_t i = 1; i < columns; ++i)
            if (std::fabs(v[i]) > std::fabs(v[largest]))
                largest = i;
        if (v[largest] < 0.0)
            for (size_t i = 0; i < columns; ++i)
                v[i] = -v[i];
    }
    return result;
}

std::string numberList(const std::vector<float>& values)
{
    std::string text = "{ ";
    for (size_t j = 0; j < values.size(); ++j)
        text += (j > 0 ? ", " : "") + formatDoubleC("%.9g", values[j]);
    return text + " }";
}

std::string percent(double share)
{
    return formatDoubleC("%.1f", share * 100.0) + " %";
}

} // namespace

bool parseWholeInteger(const std::string& text, int64_t& value)
{
    const size_t digitsFrom = !text.empty() && text[0] == '-' ? 1 : 0;
    const size_t digits = text.size() - digitsFrom;
    if (digits < 1 || digits > 18)
        return false;
    int64_t magnitude = 0;
    for (size_t i = digitsFrom; i < text.size(); ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        magnitude = magnitude * 10 + (text[i] - '0');
    }
    value = digitsFrom == 1 ? -magnitude : magnitude;
    return true;
}

void makeMapModel(const std::string& dumpFolder, const std::string& outPath, int32_t axes)
{
    if (axes < 1)
        refuse("a map needs at least 1 axis, not " + std::to_string(axes));
    const std::string infoPath = joinPath(dumpFolder, "spectrograms.info");
    const std::string binPath = joinPath(dumpFolder, "spectrograms.bin");
    const std::string csvPath = joinPath(dumpFolder, "spectrograms.csv");

    const sDumpInfo info = readInfo(infoPath);
    // Every size below is bounded by the bytes of the bin, never by the counts the info claims.
    const uint64_t binBytes = fileSize(binPath);
    const uint64_t expectedBytes =
        static_cast<uint64_t>(info.count) * static_cast<uint64_t>(info.floatsPerSpectrogram) * 4;
    if (binBytes != expectedBytes)
        refuse(binPath + ": holds " + std::to_string(binBytes) + " bytes, but spectrograms.info describes " +
               std::to_string(info.count) + " spectrograms of " + std::to_string(info.floatsPerSpectrogram) +
               " floats (" + std::to_string(expectedBytes) + " bytes)");
    if (info.count == 0)
        refuse(infoPath + ": the dump holds no sounds");
    if (info.floatsPerSpectrogram == 0)
        refuse(infoPath + ": the spectrograms hold no values");
    const int64_t inputCount = int64_t{info.floatsPerSpectrogram} + 1;
    if (inputCount > cNetworkModel::kMaxInputSize)
        refuse(infoPath + ": spectrograms of " + std::to_string(info.floatsPerSpectrogram) +
               " floats give more inputs than a map model takes (" + std::to_string(cNetworkModel::kMaxInputSize) +
               ")");
    if (axes > inputCount)
        refuse(infoPath + ": spectrograms of " + std::to_string(info.floatsPerSpectrogram) + " floats give " +
               std::to_string(inputCount) + " inputs, fewer than the " + std::to_string(axes) + " axes asked for");
    const int64_t needed = int64_t{axes} + 1;
    if (info.count < needed)
        refuse(infoPath + ": " + std::to_string(info.count) + " sounds; a map of " + std::to_string(axes) +
               " axes needs at least " + std::to_string(needed));

    const std::vector<sSoundLine> sounds = readSoundLines(csvPath, info);
    const sInputs inputs = readInputs(binPath, info, sounds);
    if (static_cast<int64_t>(inputs.rows) < needed)
        refuse(binPath + ": " + std::to_string(inputs.rows) + " usable sounds (" + std::to_string(inputs.skipped) +
               " skipped); a map of " + std::to_string(axes) + " axes needs at least " + std::to_string(needed));

    const size_t P = inputs.columns;
    std::vector<double> mean(P, 0.0);
    for (size_t n = 0; n < inputs.rows; ++n)
        for (size_t i = 0; i < P; ++i)
            mean[i] += inputs.values[n * P + i];
    for (double& m : mean)
        m /= static_cast<double>(inputs.rows);

    cCentredRows data(inputs, mean);
    const double total = data.totalSquares();
    if (!(total > 0.0))
        refuse(binPath + ": all " + std::to_string(inputs.rows) + " usable sounds give the same inputs");
    const size_t axisCount = static_cast<size_t>(axes);
    const sComponents components = principalComponents(data, P, axisCount);
    for (size_t j = 0; j < axisCount; ++j)
        if (!(components.variances[j] > kNoiseShare * total))
            refuse(binPath + ": the " + std::to_string(inputs.rows) + " usable sounds spread along only " +
                   std::to_string(j) + " direction" + (j == 1 ? "" : "s") + ", too few for a map of " +
                   std::to_string(axes) + " axes");
    if (!components.settled)
        std::fprintf(stderr, "analysismodels: the components did not settle within %d iterations; the last axes "
                             "may mix directions of nearly equal spread\n",
                     kMaxIterations);

    // Output j is component j, centred: its bias is minus the projection of the mean, taken with
    // the float weights the model actually holds.
    std::vector<uint8_t> blob;
    blob.reserve(16 + 4 * axisCount * (P + 1));
    appendWord(blob, static_cast<uint32_t>(P));
    appendWord(blob, 1);
    appendWord(blob, static_cast<uint32_t>(axes));
    appendWord(blob, 0);
    std::vector<double> biases(axisCount, 0.0);
    for (size_t j = 0; j < axisCount; ++j)
        for (size_t i = 0; i < P; ++i)
        {
            const float weight = static_cast<float>(components.vectors[j * P + i]);
            appendFloat(blob, weight);
            biases[j] -= static_cast<double>(weight) * mean[i];
        }
    for (double bias : biases)
        appendFloat(blob, static_cast<float>(bias));

    // The ranges come from the model as the analyser will run it, so that the printed shift and
    // scale map exactly these sounds onto 0..1.
    cNetworkModel model;
    if (!model.load(blob.data(), blob.size()) || model.getLayers().size() != 1)
        throw std::logic_error("the map model written does not load");
    cNetworkModel::cLayer layer = model.getLayers().front();
    std::vector<float> lowest(axisCount, std::numeric_limits<float>::infinity());
    std::vector<float> highest(axisCount, -std::numeric_limits<float>::infinity());
    for (size_t n = 0; n < inputs.rows; ++n)
    {
        layer.forward(inputs.values.data() + n * P);
        for (size_t j = 0; j < axisCount; ++j)
        {
            const float value = layer.outputValues[j];
            if (!std::isfinite(value))
                refuse(binPath + ": sound inputs give a map coordinate that is not finite");
            lowest[j] = std::min(lowest[j], value);
            highest[j] = std::max(highest[j], value);
        }
    }
    std::vector<float> shift(axisCount), scale(axisCount);
    for (size_t j = 0; j < axisCount; ++j)
    {
        shift[j] = -lowest[j];
        scale[j] = highest[j] - lowest[j];
        if (!(scale[j] > 0.0f) || !std::isfinite(scale[j]))
            refuse(binPath + ": the usable sounds all land on one value of axis " + std::to_string(j));
    }

    // Written beside OUT and moved over it once whole: a failed write leaves an earlier model as it was.
    const std::string partPath = outPath + ".part";
    std::ofstream out(partPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    out.close();
    if (!out || std::rename(partPath.c_str(), outPath.c_str()) != 0)
    {
        std::remove(partPath.c_str());
        refuse(outPath + ": cannot be written");
    }

    double explained = 0.0;
    std::string perAxis;
    for (size_t j = 0; j < axisCount; ++j)
    {
        explained += components.variances[j];
        perAxis += (j > 0 ? ", " : "") + percent(components.variances[j] / total);
    }
    std::printf("map model of %zu sounds (%zu skipped), %zu inputs, %d %s; the axes explain %s of the variance "
                "(%s)\n",
                inputs.rows, inputs.skipped, P, axes, axes == 1 ? "axis" : "axes", percent(explained / total).c_str(),
                perAxis.c_str());
    std::printf("shiftCoordinatesBy = %s,\n", numberList(shift).c_str());
    std::printf("scaleCoordinatesBy = %s,\n", numberList(scale).c_str());
}

} // namespace mapmodel
