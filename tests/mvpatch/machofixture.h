// A small thin Mach-O writer for tests: header, segment load commands with sections, and contents built in memory.
#pragma once

#include "elffixture.h"
#include "testfiles.h"

#include <cstdint>
#include <vector>

struct MachoFixtureSection {
    uint64_t address;
    uint64_t size;
    uint32_t offset;
    uint32_t flags = 0x80000400; // pure instructions, some instructions
};

struct MachoFixtureSegment {
    uint64_t address;
    uint64_t size;
    uint64_t file_offset;
    uint64_t file_size;
    std::vector<MachoFixtureSection> sections;
    bool wide;
};

// The file is: header, load commands, contents from offset 0x400.
struct MachoFixture {
    // The contents start at this offset, so the values add returns are file offsets. The load
    // commands must fit before it.
    static constexpr uint64_t kContents = 0x400;

    bool wide = true;
    // x86() replaces this with 7 and clears wide, which gives the 28-byte header and 32-bit
    // commands.
    uint32_t cpu = 0x01000007;
    uint32_t file_type = 2;
    std::vector<MachoFixtureSegment> segments;
    Bytes contents;

    static MachoFixture x64() { return MachoFixture(); }
    static MachoFixture x86()
    {
        MachoFixture f;
        f.wide = false;
        f.cpu = 7;
        return f;
    }

    uint64_t add(const Bytes &bytes)
    {
        // For example, the first add returns 0x400, and after 0x10 bytes the next returns 0x410.
        const uint64_t at = kContents + contents.size();
        contents.insert(contents.end(), bytes.begin(), bytes.end());
        return at;
    }
    uint64_t size() const { return kContents + contents.size(); }

    // One segment mapping the whole file at base, with code as its only section.
    static MachoFixture withCode(bool wide, const Bytes &code, uint64_t base)
    {
        MachoFixture f = wide ? x64() : x86();
        const uint64_t at = f.add(code);
        // The segment maps the file from offset 0 at base, so the section's address minus base
        // equals its file offset.
        f.segments.push_back({base, f.size(), 0, f.size(), {{base + at, code.size(), uint32_t(at)}}, wide});
        return f;
    }

    Bytes build() const
    {
        Bytes out(kContents, 0);
        putLittleEndian(&out, 0, 4, wide ? 0xFEEDFACF : 0xFEEDFACE);
        putLittleEndian(&out, 4, 4, cpu);
        putLittleEndian(&out, 12, 4, file_type);
        putLittleEndian(&out, 16, 4, segments.size());
        // The header is 32 bytes for the 64-bit magic and 28 bytes for the 32-bit one, and the
        // load commands follow it.
        uint64_t at = wide ? 32 : 28;
        for (const MachoFixtureSegment &s : segments) {
            // w is the width of address fields. A segment command is 72 or 56 bytes and each
            // section record 80 or 68. The fields start at 24, after the command word, the length
            // and a 16-byte name.
            const uint64_t w = s.wide ? 8 : 4;
            const uint64_t header = s.wide ? 72 : 56;
            const uint64_t record = s.wide ? 80 : 68;
            const uint64_t size = header + record * s.sections.size();
            putLittleEndian(&out, at, 4, s.wide ? 25 : 1);
            putLittleEndian(&out, at + 4, 4, size);
            putLittleEndian(&out, at + 24, w, s.address);
            putLittleEndian(&out, at + 24 + w, w, s.size);
            putLittleEndian(&out, at + 24 + 2 * w, w, s.file_offset);
            putLittleEndian(&out, at + 24 + 3 * w, w, s.file_size);
            // The section count skips the two 4-byte protection fields that follow the four
            // address-sized fields.
            putLittleEndian(&out, at + 24 + 4 * w + 8, 4, s.sections.size());
            for (size_t i = 0; i < s.sections.size(); ++i) {
                const MachoFixtureSection &c = s.sections[i];
                const uint64_t r = at + header + i * record;
                // Section records begin with two 16-byte names. Flags sit 16 bytes after the
                // offset, past the alignment and relocation fields.
                putLittleEndian(&out, r + 32, w, c.address);
                putLittleEndian(&out, r + 32 + w, w, c.size);
                putLittleEndian(&out, r + 32 + 2 * w, 4, c.offset);
                putLittleEndian(&out, r + 32 + 2 * w + 16, 4, c.flags);
            }
            at += size;
        }
        out.resize(kContents, 0);
        out.insert(out.end(), contents.begin(), contents.end());
        return out;
    }
};

// A fat file holding the given thin images, each at the next multiple of 0x1000 after the header page.
inline Bytes fatMacho(const std::vector<Bytes> &slices)
{
    // The fat header and its 20-byte entries stay within the first page. Each entry's offset and
    // size sit at +8 and +12, and the CPU fields are left zero.
    Bytes fat(0x1000, 0);
    const auto bigEndian = [&fat](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            fat[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    bigEndian(0, 0xCAFEBABE);
    bigEndian(4, static_cast<uint32_t>(slices.size()));
    for (size_t i = 0; i < slices.size(); ++i) {
        // This rounds up to the next page. For example, a slice at 0x1000 of 0x1234 bytes ends at
        // 0x2234, so the next slice starts at 0x3000.
        fat.resize((fat.size() + 0xFFF) & ~size_t(0xFFF), 0);
        bigEndian(8 + 20 * i + 8, static_cast<uint32_t>(fat.size()));
        bigEndian(8 + 20 * i + 12, static_cast<uint32_t>(slices[i].size()));
        fat.insert(fat.end(), slices[i].begin(), slices[i].end());
    }
    return fat;
}
