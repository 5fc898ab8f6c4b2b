#pragma once
// A store and draw-list resources for the data-driven draw records, with
// helpers that publish floats, id lists, histories and byte strings the way
// the audio side and the analysis do, and a small canvas to probe.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "platform/model/Model.h"
#include "tamber/gui/DrawListContext.h"
#include "tamber/gui/DrawListInterpreter.h"
#include "tamber/gui/TamberGUIResourceLoaders.h"

/** A cleared bitmap to draw on, with probes. */
struct cDataCanvas
{
    sdBitmap bitmap;
    int32_t width, height;

    cDataCanvas(int32_t w, int32_t h, uint32_t fill = 0) : width(w), height(h)
    {
        bitmap.create(uint32_t(w), uint32_t(h), 0, nullptr, -1, 0);
        std::fill(bitmap.getPixels(), bitmap.getPixels() + size_t(w) * size_t(h), fill);
    }
    uint32_t at(int32_t x, int32_t y) const { return bitmap.getPixels()[size_t(y) * size_t(width) + size_t(x)]; }
    /** The colour of a pixel without its alpha byte. */
    uint32_t rgb(int32_t x, int32_t y) const { return at(x, y) & 0xFFFFFFu; }
    std::vector<uint32_t> pixels() const
    {
        return std::vector<uint32_t>(bitmap.getPixels(), bitmap.getPixels() + size_t(width) * size_t(height));
    }
    std::array<int32_t, 4> clip() const
    {
        std::array<int32_t, 4> c{};
        bitmap.getClipRect(c.data());
        return c;
    }
    /** The rows of column x holding a colour other than background's. */
    std::vector<int32_t> inkRows(int32_t x, uint32_t background = 0) const
    {
        std::vector<int32_t> rows;
        for (int32_t y = 0; y < height; ++y)
            if (rgb(x, y) != (background & 0xFFFFFFu))
                rows.push_back(y);
        return rows;
    }
    /** The columns holding a colour other than background's. */
    std::vector<int32_t> inkColumns(uint32_t background = 0) const
    {
        std::vector<int32_t> columns;
        for (int32_t x = 0; x < width; ++x)
            if (!inkRows(x, background).empty())
                columns.push_back(x);
        return columns;
    }
};

/** A cache entry that always hands out one object. */
class cDataFixedResource : public iSharedUserResource
{
public:
    explicit cDataFixedResource(std::shared_ptr<iUserResourceBase> object) : object(std::move(object)) {}
    std::shared_ptr<iUserResourceBase> acquire(bool) override { return object; }
    void unload() override {}
    const char* getKey() override { return "fixed"; }

private:
    std::shared_ptr<iUserResourceBase> object;
};

class DrawListDataFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resources.store = Model::createStore(4096);
        auto font = std::make_shared<cTamberGUIFont>();
        font->font.createBuiltIn(0);
        builtInFont = font;
        const auto entry = std::make_shared<cDataFixedResource>(font);
        resources.fonts = {entry, entry};
    }

    Model::iStore& store() { return *resources.store; }

    /** A float object; answers its id. */
    int32_t floatObject(const std::string& name, float value)
    {
        const int32_t id = store().create(name.c_str(), Model::kTypeFloat);
        store().setFloat(id, value);
        return id;
    }
    /** A byte-string object holding the bytes of values; answers its id. */
    template <typename T>
    int32_t bytesObject(const std::string& name, const std::vector<T>& values)
    {
        const int32_t id = store().create(name.c_str(), Model::kTypeString);
        if (values.empty())
            store().setString(id, "", 0);
        else
            store().setString(id, reinterpret_cast<const char*>(values.data()), int(values.size() * sizeof(T)));
        return id;
    }
    /** An id list [unused, unused, values…] over new float objects; answers its id. */
    int32_t binList(const std::string& name, const std::vector<float>& values)
    {
        std::vector<int32_t> ids = {-1, -1};
        for (size_t k = 0; k < values.size(); ++k)
            ids.push_back(floatObject(name + "_" + std::to_string(k), values[k]));
        return bytesObject(name, ids);
    }
    /** An id list of values without leading entries (goniometer points); answers its id. */
    int32_t pointList(const std::string& name, const std::vector<float>& values)
    {
        std::vector<int32_t> ids;
        for (size_t k = 0; k < values.size(); ++k)
            ids.push_back(floatObject(name + "_" + std::to_string(k), values[k]));
        return bytesObject(name, ids);
    }
    /** A history id list [unused, unused, position, values…] with the newest value at ring index position. */
    int32_t history(const std::string& name, const std::vector<float>& values, float position)
    {
        std::vector<int32_t> ids = {-1, -1, floatObject(name + ".pos", position)};
        for (size_t k = 0; k < values.size(); ++k)
            ids.push_back(floatObject(name + "_" + std::to_string(k), values[k]));
        return bytesObject(name, ids);
    }

    /** Draws the list with 20 spare zeros behind it. */
    void draw(cDataCanvas& canvas, std::vector<float> floats)
    {
        const int32_t count = int32_t(floats.size());
        floats.resize(floats.size() + kSpareEntries, 0.0f);
        drawFromFloatSpec(resources.context(), canvas.bitmap, count, floats, {});
    }

    cDrawListResources resources;
    std::shared_ptr<cTamberGUIFont> builtInFont;
};
