// A small PE writer for tests: DOS and PE headers, data directories, sections and base relocations built in memory.
#pragma once

#include "elffixture.h"
#include "testfiles.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

struct PeFixtureSection {
    std::string name;
    uint32_t address;
    Bytes data;
    uint32_t virtual_size = 0; // 0: the data's size
};

// The file is: DOS header, PE header at 0x80, optional header, section table, then each section's
// raw data from offset 0x200 on, every section starting on a 16-byte boundary.
struct PeFixture {
    static constexpr uint64_t kPe = 0x80;
    static constexpr uint64_t kOptional = kPe + 24;
    static constexpr uint64_t kContents = 0x200;

    bool plus = false;
    uint64_t image_base = 0x400000;
    uint32_t size_of_image = 0x10000;
    uint32_t relocations_rva = 0;
    uint32_t relocations_size = 0;
    std::vector<PeFixtureSection> sections;

    static PeFixture pe32() { return PeFixture(); }
    static PeFixture pe32Plus()
    {
        PeFixture f;
        f.plus = true;
        f.image_base = 0x140000000;
        return f;
    }

    uint16_t optionalSize() const { return plus ? 240 : 224; }
    uint64_t directories() const { return kOptional + (plus ? 112 : 96); }
    uint64_t sectionTable() const { return kOptional + optionalSize(); }
    // Where section i's raw data starts.
    uint64_t rawOffset(size_t i) const
    {
        uint64_t at = kContents;
        for (size_t j = 0; j < i; ++j)
            at = (at + sections[j].data.size() + 15) & ~uint64_t(15);
        return at;
    }

    // Adds a ".reloc" section holding the base relocation blocks of rvas (sorted) and points the
    // directory at it.
    void addRelocations(uint32_t address, std::vector<uint32_t> rvas, uint32_t type)
    {
        std::sort(rvas.begin(), rvas.end());
        Bytes table;
        for (size_t i = 0; i < rvas.size();) {
            const uint32_t page = rvas[i] & ~0xFFFu;
            Bytes entries;
            for (; i < rvas.size() && (rvas[i] & ~0xFFFu) == page; ++i)
                putLittleEndian(&entries, entries.size(), 2, type << 12 | (rvas[i] & 0xFFF));
            if (entries.size() % 4 != 0)
                putLittleEndian(&entries, entries.size(), 2, 0);
            putLittleEndian(&table, table.size(), 4, page);
            putLittleEndian(&table, table.size(), 4, 8 + entries.size());
            table.insert(table.end(), entries.begin(), entries.end());
        }
        sections.push_back({".reloc", address, table});
        relocations_rva = address;
        relocations_size = static_cast<uint32_t>(table.size());
    }

    Bytes build() const
    {
        Bytes out(kContents, 0);
        out[0] = 'M';
        out[1] = 'Z';
        putLittleEndian(&out, 60, 4, kPe);
        putLittleEndian(&out, kPe, 4, 0x4550);
        putLittleEndian(&out, kPe + 4, 2, plus ? 0x8664 : 0x14C);
        putLittleEndian(&out, kPe + 6, 2, sections.size());
        putLittleEndian(&out, kPe + 20, 2, optionalSize());
        putLittleEndian(&out, kOptional, 2, plus ? 0x20B : 0x10B);
        if (plus)
            putLittleEndian(&out, kOptional + 24, 8, image_base);
        else
            putLittleEndian(&out, kOptional + 28, 4, image_base);
        putLittleEndian(&out, kOptional + 56, 4, size_of_image);
        putLittleEndian(&out, directories() - 4, 4, 16);
        putLittleEndian(&out, directories() + 5 * 8, 4, relocations_rva);
        putLittleEndian(&out, directories() + 5 * 8 + 4, 4, relocations_size);
        for (size_t i = 0; i < sections.size(); ++i) {
            const PeFixtureSection &s = sections[i];
            const uint64_t at = sectionTable() + i * 40;
            std::copy(s.name.begin(), s.name.end(), out.begin() + static_cast<long>(at));
            putLittleEndian(&out, at + 8, 4, s.virtual_size ? s.virtual_size : s.data.size());
            putLittleEndian(&out, at + 12, 4, s.address);
            putLittleEndian(&out, at + 16, 4, s.data.size());
            putLittleEndian(&out, at + 20, 4, rawOffset(i));
            out.resize(rawOffset(i), 0);
            out.insert(out.end(), s.data.begin(), s.data.end());
        }
        return out;
    }
};
