// Fuzz target for the parameter metadata parser: any text must parse without
// reading past its end, give a scale type from 0 to 30, and format every
// position into a bounded, terminated text whatever format or value names it
// carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/model/ModelParamMeta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    Model::cMetaData meta;
    meta.smoothing = std::make_shared<Model::cParamSmoothing>();
    Model::parseMeta(text.c_str(), meta, true);
    if (meta.scale.type < 0 || meta.scale.type > Model::kScaleTypeMax || !meta.scale.toValue)
        std::abort();

    char out[Model::cMetaData::kFormatSize];
    for (float x : {0.0f, 0.3f, 0.5f, 1.0f, -1.0f, 5.0f})
    {
        std::memset(out, 'x', sizeof out);
        meta.formatValue(out, x);
        if (!std::memchr(out, 0, sizeof out))
            std::abort();
        if (meta.scale.fromValue)
            meta.scale.fromValue(meta.scale, meta.scale.to(x));
    }
    char tiny[3];
    meta.formatValue(tiny, 0.5f);
    meta.smoothing->advance(0.5f, 750.0f);

    // A partial parse over the same metadata keeps its options.
    const bool hadFormat = static_cast<bool>(meta.format);
    Model::parseMeta(text.c_str(), meta, false);
    if (hadFormat != static_cast<bool>(meta.format))
        std::abort();
    return 0;
}
