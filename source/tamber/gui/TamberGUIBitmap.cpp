/*
 * Turns resource names and command specs into drawing attributes and cache keys, and builds a
 * bitmap object from encoded bytes. parseBitmapName moves one cursor over the name and writes
 * through its pointers, so callers set the defaults first. parseBitmapCommandSpec writes the
 * letters that tamberProcessBitmap later carries out, in the order of the spec. The functions
 * share no state; the bitmap object releases its image when destroyed.
 */
#include "tamber/gui/TamberGUIBitmap.h"

#include <cstring>
#include <stdexcept>

#include "utilities/Exceptions.h"
#include "utilities/StringUtils.h"
#include "utilities/Trace.h"

namespace
{
/**
 * Reads up to 31 decimal digits at c. The value is kept only when it fits 32 bits; the digits are consumed
 * either way. Answers whether a value was read and fits.
 */
bool readDigits(const char*& c, int64_t& value)
{
    value = 0;
    bool fits = true;
    for (int count = 0; count < 31 && *c >= '0' && *c <= '9'; ++count, ++c)
    {
        // value is at most INT32_MAX before the multiplication, so the product stays far inside 64
        // bits; once it is too large, later digits are only skipped.
        if (fits)
        {
            value = value * 10 + (*c - '0');
            fits = value <= INT32_MAX;
        }
    }
    return fits;
}

bool startsWith(const char* c, const char* token)
{
    return std::strncmp(c, token, std::strlen(token)) == 0;
}
} // namespace

void parseBitmapName(const char* name, int32_t* frameCount, bool* nineSlice, bool* retina, int32_t* border,
                     int32_t* blendMode)
{
    const char* start = std::strstr(name, "__");
    // Without "__" the cursor starts at the terminator, so the retina test after the loop can
    // still look back from the end of a plain name.
    const char* c = start ? start + 2 : name + std::strlen(name);
    if (start)
        for (;;)
        {
            // One group: each token at most once, in this order; a token begun but not completed is malformed.
            bool malformed = false;
            if (*c == 'f')
            {
                if (c[1] == 'c')
                {
                    c += 2;
                    int64_t value = 0;
                    if (readDigits(c, value) && value > 0)
                        *frameCount = int32_t(value);
                }
                else
                    malformed = true;
            }
            if (!malformed && *c == 'x')
            {
                if (c[1] == 'p')
                {
                    c += 2;
                    int64_t value = 0;
                    // No digits read as 0 and count as fitting: a bare xp sets the border to 0,
                    // while a bare fc changes nothing because 0 frames are refused above.
                    if (readDigits(c, value))
                        *border = int32_t(value);
                }
                else
                    malformed = true;
            }
            if (!malformed && *c == 's')
            {
                if (startsWith(c, "screen"))
                    c += 6, *blendMode = 4;
                else
                    malformed = true;
            }
            if (!malformed && *c == 'a')
            {
                if (startsWith(c, "add"))
                    c += 3, *blendMode = 2;
                else
                    malformed = true;
            }
            if (!malformed && *c == 'm')
            {
                if (startsWith(c, "mul"))
                    c += 3, *blendMode = 3;
                else
                    malformed = true;
            }
            if (!malformed && *c == 't')
            {
                if (c[1] == 'r')
                    c += 2, *nineSlice = true;
                else
                    malformed = true;
            }
            if (!malformed && *c == '2')
            {
                if (c[1] == 'x')
                {
                    c += 2;
                    if (*c != 0 && *c != '.')
                        trace("Expected . after _2x while parsing bitmap name: %s", name);
                }
                else
                    malformed = true;
            }
            if (!malformed)
            {
                if (*c == '_')
                {
                    ++c;
                    continue;
                }
                if (*c == 0 || *c == '.')
                    break;
            }
            trace("Expected _ while parsing bitmap name: %s", name);
            // Skips one character and begins a new group there, so "__xtr" logs the x and still
            // takes tr. A malformed token leaves c on its first letter, not on the terminator, so
            // this step stays inside the string.
            ++c;
        }

    // Retina: "_2x" just before where parsing stopped, or before a three-letter extension at the end.
    const int64_t stop = c - name;
    // Stopped at the '.' of "knob__fc4_2x.png", stop is 12 and the marker is sought at 9. Stopped
    // at the end of "knob_2x.png", stop is 11, name[7] is '.', and it is sought at 4. Very short
    // names give a negative candidate, refused below.
    const int64_t candidate = (*c == 0 && stop >= 4 && name[stop - 4] == '.') ? stop - 7 : stop - 3;
    if (candidate >= 0 && std::strncmp(name + candidate, "_2x", 3) == 0)
        *retina = true;
}

void parseBitmapCommandSpec(const std::string& spec, std::string& resourceName, std::string& derivedKey, bool retina,
                            bool* resized, bool halveFirst)
{
    const std::vector<std::string> fields = splitString(spec, "|");
    resourceName = fields.empty() ? std::string() : fields[0];
    derivedKey.clear();
    // No count follows this d; tamberProcessBitmap takes a missing or empty count as one halving.
    if (halveFirst)
        derivedKey += "|||d";
    if (resized)
        *resized = false;
    for (size_t i = 1; i < fields.size(); ++i)
    {
        const std::string& field = fields[i];
        if (field.rfind("resize ", 0) == 0)
        {
            // With retina set, "knob.png|resize 20 10|color 50" gives "|||b20 10|||c50". The space
            // belongs to the prefix, so a bare "resize" is logged as unknown.
            derivedKey += std::string("|||") + (retina ? 'b' : 'a') + field.substr(7);
            if (resized)
                *resized = true;
        }
        else if (field.rfind("color ", 0) == 0)
            derivedKey += "|||c" + field.substr(6);
        else if (field.rfind("colorMul ", 0) == 0)
            derivedKey += "|||f" + field.substr(9);
        else if (field.rfind("halfRes ", 0) == 0)
            derivedKey += "|||d" + field.substr(8);
        else
            trace("parseBitmapCommandSpec() unknown command:  %s", spec.c_str());
    }
}

int32_t getPotentialRetinaResource(int32_t id, bool retina)
{
    // -1 has its lowest bit set, so it must be answered before the test for odd ids.
    if (id == -1)
        return -1;
    if (id & 1)
        TRACED_THROW(std::runtime_error("getPotentialRetinaResource() unexpected id"));
    return retina ? id + 1 : id;
}

cTamberGUIBitmap::cTamberGUIBitmap(int32_t size, const void* data, int32_t frameCount_, bool nineSlice_,
                                   int32_t border_, int32_t blendMode_, bool jpeg)
    : frameCount(frameCount_), nineSlice(nineSlice_ ? 1 : 0), border(border_), blendMode(blendMode_)
{
    const bool decoded = jpeg ? decodeJpegBitmap(static_cast<const uint8_t*>(data), size > 0 ? size_t(size) : 0, image)
                              : image.loadPNG(data ? size : 0, data);
    if (!decoded)
        TRACED_THROW(std::runtime_error("cTamberGUIBitmap could not create bitmap from data"));
}

cTamberGUIBitmap::~cTamberGUIBitmap()
{
    image.release();
}
