#pragma once
// Writes Brik packs: a tree of named files and folders becomes one pack, each
// file and the table of contents stored as a layered block with the layers
// asked for. Used by the pack tool and by tests; the framework itself only
// reads packs. The encoders below are public so that tests can assemble packs
// byte by byte, sound or deliberately broken.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tamber/resources/BrikFormat.h"
#include "utilities/OrboFilesPath.h"

/** Appends a 32-bit little-endian word. */
void appendBrikUInt32(std::vector<uint8_t>& out, uint32_t value);
/** Appends a 64-bit value as two little-endian words, high word first. */
void appendBrikUInt64(std::vector<uint8_t>& out, uint64_t value);
/** Throws std::invalid_argument unless layers is a descriptor a reader accepts. */
void checkBrikLayers(const std::string& layers);
/** The layered block of data under layers (first character outermost): descriptor, 0, stored payload. */
std::vector<uint8_t> encodeBrikLayeredBlock(const std::string& layers, std::span<const uint8_t> data);
/** Appends the entry record of entry (name as UTF-8, padded to a multiple of 4 bytes). */
void appendBrikEntryRecord(std::vector<uint8_t>& out, const cBrikEntryInfo& entry);

/** The contents of one pack under construction; folders are packs of their own. */
class cBrikPackWriter
{
public:
    /** An empty pack whose table of contents is stored under tableLayers. */
    explicit cBrikPackWriter(std::string tableLayers = "C");
    ~cBrikPackWriter();

    /** Adds a file entry holding data, stored under layers. Throws std::invalid_argument for a bad name or layers. */
    void addFile(const std::wstring& name, std::vector<uint8_t> data, const std::string& layers,
                 uint64_t modifiedTime = 0);
    /** Adds a file entry whose data is read from source when the pack is written. */
    void addFile(const std::wstring& name, const OrboFiles::Path& source, const std::string& layers,
                 uint64_t modifiedTime = 0);
    /** Adds a folder entry and returns the writer of its contents (same table layers; valid while this lives). */
    cBrikPackWriter& addFolder(const std::wstring& name, uint64_t modifiedTime = 0);

    /** The whole pack as bytes. */
    std::vector<uint8_t> toBytes() const;
    /** Writes the pack to target, replacing it in one step. */
    void writeFile(const OrboFiles::Path& target) const;

    cBrikPackWriter(const cBrikPackWriter&) = delete;
    cBrikPackWriter& operator=(const cBrikPackWriter&) = delete;

    struct Sink;

private:
    struct Item;
    /** Refuses empty names, names with '/', "." and "..", and names already present (case ignored). */
    void checkNewName(const std::wstring& name) const;
    /** Writes this pack at the sink's end. */
    void writeTo(Sink& sink) const;

    std::string tableLayers;
    std::vector<std::unique_ptr<Item>> items;
};
