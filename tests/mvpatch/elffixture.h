// A small ELF writer for tests: headers, program headers, sections and contents built in memory.
#pragma once

#include "testfiles.h"

#include <cstdint>
#include <vector>

// One section header entry as build() writes it; offset is an absolute file offset such as add()
// returns, and the name, flags, link, info and alignment fields stay zero.
struct FixtureSection {
    uint32_t type;
    uint64_t address;
    uint64_t offset;
    uint64_t size;
    uint64_t entry_size = 0;
};

// One program header entry; build() writes only these five fields, so flags and alignment stay
// zero.
struct FixtureSegment {
    uint32_t type;
    uint64_t offset;
    uint64_t address;
    uint64_t file_size;
    uint64_t memory_size;
};

// Grows the buffer with zeros when the field reaches past its end, then writes the low byte first;
// width 2 and value 0x1234 at offset 16 give 0x34 then 0x12, and bits above 8 * width are dropped.
inline void putLittleEndian(Bytes *bytes, uint64_t offset, size_t width, uint64_t value)
{
    if (bytes->size() < offset + width)
        bytes->resize(offset + width);
    for (size_t i = 0; i < width; ++i)
        (*bytes)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The file is: ELF header, program headers, contents from offset 0x100, section headers last.
struct ElfFixture {
    // Header and program headers must end below this offset (at most three 64-bit or six 32-bit
    // entries, counting the mapWholeFile one), or contents would land past the offsets add()
    // returned.
    static constexpr uint64_t kContents = 0x100;

    // Selects the 64-bit layout: class byte 2, 8-byte words and 56- and 64-byte table entries;
    // x86() and arm() clear it.
    bool wide = true;
    uint16_t machine = 62;
    uint16_t type = 3;
    std::vector<FixtureSegment> segments;
    std::vector<FixtureSection> sections;
    Bytes contents;
    // The whole-file segment is made only in build(), so its size covers contents and sections
    // added after mapWholeFile.
    bool mapAll = false;
    uint64_t mapBias = 0;

    static ElfFixture x64() { return ElfFixture(); }
    static ElfFixture x86()
    {
        ElfFixture f;
        f.wide = false;
        f.machine = 3;
        return f;
    }

    static ElfFixture arm()
    {
        ElfFixture f = x86();
        f.machine = 40;
        return f;
    }

    // Appends bytes at the next content offset and returns that file offset.
    uint64_t add(const Bytes &bytes)
    {
        // Pieces are packed with no padding: adding 64 bytes then 10 returns 0x100 and then 0x140.
        const uint64_t at = kContents + contents.size();
        contents.insert(contents.end(), bytes.begin(), bytes.end());
        return at;
    }
    // One loadable segment, first in the table, mapping the whole built file at address = offset + bias.
    void mapWholeFile(uint64_t bias = 0)
    {
        mapAll = true;
        mapBias = bias;
    }
    uint64_t headerSize() const { return wide ? 64 : 52; }
    // Rounds the end of contents up to 8, e.g. 0x113 becomes 0x118.
    uint64_t sectionTableOffset() const { return (kContents + contents.size() + 7) & ~uint64_t(7); }

    Bytes build() const
    {
        const size_t word = wide ? 8 : 4;
        const uint64_t phentsize = wide ? 56 : 32;
        const uint64_t shentsize = wide ? 64 : 40;
        const uint64_t phoff = headerSize();
        const uint64_t shoff = sectionTableOffset();
        std::vector<FixtureSegment> segments = this->segments;
        if (mapAll) {
            // The segment spans the whole file: with shoff 0x118 and two 64-bit sections, 0x118 +
            // 2 * 64 = 0x198.
            const uint64_t size = shoff + sections.size() * shentsize;
            segments.insert(segments.begin(), FixtureSegment{1, 0, mapBias, size, size});
        }
        // Starts as zeros, so the entry point, flags and the gap before contents stay zero.
        Bytes out(kContents, 0);
        const uint8_t ident[] = {0x7F, 'E', 'L', 'F', static_cast<uint8_t>(wide ? 2 : 1), 1, 1};
        std::copy(std::begin(ident), std::end(ident), out.begin());
        putLittleEndian(&out, 16, 2, type);
        putLittleEndian(&out, 18, 2, machine);
        putLittleEndian(&out, 20, 4, 1);
        putLittleEndian(&out, 24 + word, word, phoff);
        putLittleEndian(&out, 24 + 2 * word, word, shoff);
        putLittleEndian(&out, 28 + 3 * word, 2, headerSize());
        putLittleEndian(&out, 30 + 3 * word, 2, phentsize);
        putLittleEndian(&out, 32 + 3 * word, 2, segments.size());
        putLittleEndian(&out, 34 + 3 * word, 2, shentsize);
        putLittleEndian(&out, 36 + 3 * word, 2, sections.size());
        for (size_t i = 0; i < segments.size(); ++i) {
            const FixtureSegment &p = segments[i];
            const uint64_t at = phoff + i * phentsize;
            putLittleEndian(&out, at, 4, p.type);
            putLittleEndian(&out, at + (wide ? 8 : 4), word, p.offset);
            putLittleEndian(&out, at + (wide ? 16 : 8), word, p.address);
            putLittleEndian(&out, at + (wide ? 32 : 16), word, p.file_size);
            putLittleEndian(&out, at + (wide ? 40 : 20), word, p.memory_size);
        }
        out.insert(out.end(), contents.begin(), contents.end());
        // Pads with zeros from the end of contents up to the aligned table offset.
        out.resize(shoff, 0);
        for (size_t i = 0; i < sections.size(); ++i) {
            const FixtureSection &s = sections[i];
            const uint64_t at = shoff + i * shentsize;
            putLittleEndian(&out, at + 4, 4, s.type);
            putLittleEndian(&out, at + (wide ? 16 : 12), word, s.address);
            putLittleEndian(&out, at + (wide ? 24 : 16), word, s.offset);
            putLittleEndian(&out, at + (wide ? 32 : 20), word, s.size);
            putLittleEndian(&out, at + (wide ? 56 : 36), word, s.entry_size);
        }
        out.resize(shoff + sections.size() * shentsize, 0);
        return out;
    }
};
