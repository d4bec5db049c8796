// Defines the ELF disassembler bases shared by the machine-specific ELF disassemblers.
#include "disassembler_elf.h"

#include "log.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

namespace mvpatch {

namespace {

// Field order follows ElfLayout: the file header size as the minimum, then section header, program
// header and relocation entry sizes, then whether fields are 64 bits wide.
constexpr ElfLayout kElf32Layout = {52, 40, 32, 8, false};
constexpr ElfLayout kElf64Layout = {64, 64, 56, 16, true};

bool readField(const ReadStream &view, uint64_t offset, size_t width, uint64_t *out)
{
    return ReadLittleEndian(view, offset, width, out);
}

// Caps at the maximum instead of wrapping, so offset 2^64-8 with size 16 reads as reaching past
// the file rather than wrapping to 8, near its start.
uint64_t saturatingAdd(uint64_t a, uint64_t b)
{
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint32_t load32(const uint8_t *p)
{
    // Little-endian regardless of the host; the caller must have four readable bytes at p.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

DisassemblerElf::DisassemblerElf(const uint8_t *start, size_t length, const ElfLayout &layout)
    : Disassembler(start, length), layout_(layout)
{
}

DisassemblerElf32::DisassemblerElf32(const uint8_t *start, size_t length) : DisassemblerElf(start, length, kElf32Layout)
{
}

DisassemblerElf64::DisassemblerElf64(const uint8_t *start, size_t length) : DisassemblerElf(start, length, kElf64Layout)
{
}

bool DisassemblerElf::ParseHeader()
{
    // Cleared first so that a failed re-check also blocks Disassemble.
    headerPassed_ = false;
    if (length() < layout_.minimum_size)
        return Bad("Too small");
    // The minimum size covers every header field, so these reads cannot fail.
    const ReadStream &in = input();
    // The wide fields shift the later offsets: the program and section header offsets sit at 28
    // and 32 in ELF32 but at 32 and 40 in ELF64, and the two counts at 44 and 48 against 56 and
    // 60.
    const size_t word = layout_.wide ? 8 : 4;
    uint64_t magic, type, machine, version;
    if (!readField(in, 0, 4, &magic) || !readField(in, 16, 2, &type) || !readField(in, 18, 2, &machine) ||
        !readField(in, 20, 4, &version) || !readField(in, 24 + word, word, &phoff_) ||
        !readField(in, 24 + 2 * word, word, &shoff_) || !readField(in, 32 + 3 * word, 2, &phnum_) ||
        !readField(in, 34 + 3 * word, 2, &shentsize_) || !readField(in, 36 + 3 * word, 2, &shnum_))
        return Bad("Too small");
    if (magic != 0x464C457F)
        return Bad("No Magic Number");
    // Clearing the low bit accepts types 2 and 3 and nothing else.
    if ((type & ~uint64_t(1)) != 2)
        return Bad("Not an executable file or shared library");
    if (machine != ElfMachine())
        return Bad("Not a supported architecture");
    if (version != 1)
        return Bad("Unknown file version");
    if (shentsize_ != layout_.section_header_size)
        return Bad("Unexpected section header size");
    if (shoff_ >= length())
        return Bad("Out of bounds section header table offset");
    // The counts are 16-bit, so these products cannot overflow, and comparing against length()
    // minus the offset avoids adding to an offset already known to be in range.
    if (shnum_ * layout_.section_header_size > length() - shoff_)
        return Bad("Out of bounds section header table");
    if (phoff_ >= length())
        return Bad("Out of bounds program header table offset");
    if (phnum_ * layout_.program_header_size > length() - phoff_)
        return Bad("Out of bounds program header table");
    if (!readHeaderTables())
        return Bad("Out of memory");

    // The length shrinks to the furthest byte any table, section with file bytes or segment
    // reaches: a 10000-byte input whose last section ends at 8000, with its tables ending earlier,
    // settles on 8000.
    uint64_t extent =
        std::max(shoff_ + shnum_ * layout_.section_header_size, phoff_ + phnum_ * layout_.program_header_size);
    for (const ElfSection &section : sections_) {
        if (section.type != SHT_NOBITS)
            extent = std::max(extent, saturatingAdd(section.offset, section.size));
    }
    for (const ElfSegment &segment : segments_)
        extent = std::max(extent, saturatingAdd(segment.offset, segment.file_size));
    set_length(static_cast<size_t>(std::min<uint64_t>(length(), extent)));
    headerPassed_ = true;
    return Good();
}

bool DisassemblerElf::readHeaderTables()
{
    const ReadStream &in = input();
    const uint64_t shoff = shoff_, phoff = phoff_;
    try {
        // Allocation failure is caught and reported as false; the table bounds checked in
        // ParseHeader keep every read below inside the input.
        sections_.assign(static_cast<size_t>(shnum_), ElfSection());
        segments_.assign(static_cast<size_t>(phnum_), ElfSegment());
    } catch (const std::bad_alloc &) {
        return false;
    }
    // ELF32: name type flags addr offset size link info align entsize, all 4 bytes. ELF64: name and
    // type 4 bytes, then flags addr offset size 8, link info 4, align entsize 8.
    for (size_t i = 0; i < sections_.size(); ++i) {
        ElfSection &s = sections_[i];
        const uint64_t at = shoff + i * layout_.section_header_size;
        uint64_t type;
        bool ok = readField(in, at + 4, 4, &type);
        if (layout_.wide) {
            ok = ok && readField(in, at + 16, 8, &s.address) && readField(in, at + 24, 8, &s.offset) &&
                 readField(in, at + 32, 8, &s.size) && readField(in, at + 56, 8, &s.entry_size);
        } else {
            ok = ok && readField(in, at + 12, 4, &s.address) && readField(in, at + 16, 4, &s.offset) &&
                 readField(in, at + 20, 4, &s.size) && readField(in, at + 36, 4, &s.entry_size);
        }
        if (!ok)
            return false;
        s.type = static_cast<uint32_t>(type);
    }
    // ELF32: type offset vaddr paddr filesz memsz, 4 bytes each. ELF64: type flags 4, then offset
    // vaddr paddr filesz memsz 8.
    for (size_t i = 0; i < segments_.size(); ++i) {
        ElfSegment &p = segments_[i];
        const uint64_t at = phoff + i * layout_.program_header_size;
        uint64_t type;
        bool ok = readField(in, at, 4, &type);
        if (layout_.wide) {
            ok = ok && readField(in, at + 8, 8, &p.offset) && readField(in, at + 16, 8, &p.address) &&
                 readField(in, at + 32, 8, &p.file_size) && readField(in, at + 40, 8, &p.memory_size);
        } else {
            ok = ok && readField(in, at + 4, 4, &p.offset) && readField(in, at + 8, 4, &p.address) &&
                 readField(in, at + 16, 4, &p.file_size) && readField(in, at + 20, 4, &p.memory_size);
        }
        if (!ok)
            return false;
        p.type = static_cast<uint32_t>(type);
    }
    return true;
}

bool DisassemblerElf::RvaToFileOffset(uint32_t rva, uint64_t *offset) const
{
    // The first segment whose file and memory extents both hold rva wins, whatever its type; an
    // RVA only in the zero-filled tail past file_size has no file offset.
    for (const ElfSegment &segment : segments_) {
        if (rva >= segment.address && rva - segment.address < segment.memory_size &&
            rva - segment.address < segment.file_size) {
            *offset = rva - segment.address + segment.offset;
            return true;
        }
    }
    return false;
}

bool DisassemblerElf::IsValidTargetRva(uint32_t rva) const
{
    // Unlike RvaToFileOffset, only loadable segments count, but their whole memory extent does, so
    // a target in zero-filled memory past the file bytes is still valid.
    for (const ElfSegment &segment : segments_) {
        if (segment.type == PT_LOAD && rva >= segment.address && rva - segment.address < segment.memory_size)
            return true;
    }
    return false;
}

uint64_t DisassemblerElf::RelocationCount(const ElfSection &section) const
{
    if (section.entry_size == 0)
        return 0;
    // Bounded by the declared entry size and by this class's entry width alike, so reads stay
    // inside the section: 80 bytes with entry size 4 at an 8-byte width give min(20, 10) = 10;
    // entry size zero gives none.
    return std::min(section.size / section.entry_size, section.size / layout_.relocation_entry_size);
}

bool DisassemblerElf::EmitRel32(const Rel32Reference &, uint32_t target, DisassembledProgram *program)
{
    // The target RVA gets its label found or made, which raises its use count by one.
    return program->EmitRel32(program->FindOrMakeRel32Label(target));
}

uint32_t DisassemblerElf::Rel32Size(const Rel32Reference &) const
{
    return 4;
}

bool DisassemblerElf::ScanX86(const ElfSection &section, bool x64)
{
    ReadStream view;
    if (!input().View(section.offset, section.size, &view))
        return false;
    const uint8_t *bytes = view.Take(view.Remaining());
    const uint64_t end = section.size;
    uint64_t p = 0;
    try {
        // SkipToX86Candidate jumps to the next possible opcode and FindX86Displacement confirms
        // one; a match is kept only when its target lands in a loadable segment. A kept match
        // resumes after its four displacement bytes, a rejected one just one byte on.
        while ((p = SkipToX86Candidate(bytes, p, end, x64)) < end) {
            bool ripRelative;
            const uint64_t candidate = FindX86Displacement(bytes, p, end, x64, &ripRelative);
            if (candidate == end) {
                ++p;
                continue;
            }
            Rel32Reference reference;
            reference.rva = static_cast<uint32_t>(section.address + candidate);
            // The displacement counts from the end of its own four bytes, hence +4: an E8 at
            // section offset 0x10 holding 0x100 at 0x11 targets address + 0x11 + 0x104, the byte
            // after the five-byte call plus 0x100.
            reference.relative_target = load32(bytes + candidate) + 4;
            if (IsValidTargetRva(reference.rva + reference.relative_target)) {
                rel32_.push_back(reference);
                p = candidate + 4;
            } else {
                ++p;
            }
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool DisassemblerElf::sectionsInsideFile() const
{
    // No-bits sections occupy no file bytes (a program's last one often lies past the end) and
    // nothing reads them.
    for (const ElfSection &section : sections_) {
        if (section.type != SHT_NOBITS && !RangeFits(section.offset, section.size, length()))
            return false;
    }
    return true;
}

bool DisassemblerElf::insideDataOrRelocations(uint64_t offset) const
{
    for (const ElfSection &section : sections_) {
        // Program-data and relocation sections are the two types walkSections hands to emitting
        // code.
        if ((section.type == SHT_PROGBITS || section.type == SHT_REL) && offset >= section.offset &&
            offset - section.offset < section.size)
            return true;
    }
    return false;
}

bool DisassemblerElf::collectAbs32()
{
    abs32Rvas_.clear();
    try {
        for (const ElfSection &section : sections_) {
            if (section.type != SHT_REL)
                continue;
            const uint64_t count = RelocationCount(section);
            ReadStream entries;
            if (!input().View(section.offset, count * layout_.relocation_entry_size, &entries))
                return false;
            for (uint64_t i = 0; i < count; ++i) {
                const uint8_t *entry = entries.Take(layout_.relocation_entry_size);
                uint32_t rva;
                uint64_t offset;
                // An entry is kept only when its RVA maps to file bytes inside one of those
                // sections; any other relocation is dropped here rather than failing the walk.
                if (entry && RelToRva(entry, &rva) && RvaToFileOffset(rva, &offset) && insideDataOrRelocations(offset))
                    abs32Rvas_.push_back(rva);
            }
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Sorted by RVA; translateReferences maps them to file offsets in the same order, and the walk
    // consumes those offsets ascending.
    std::sort(abs32Rvas_.begin(), abs32Rvas_.end());
    return true;
}

bool DisassemblerElf::collectRel32()
{
    rel32_.clear();
    // Code holds about one reference per 40 bytes: starting near that saves copying the list as it grows.
    uint64_t dataBytes = 0;
    for (const ElfSection &section : sections_) {
        if (section.type == SHT_PROGBITS)
            dataBytes = saturatingAdd(dataBytes, section.size);
    }
    try {
        // A size hint of one slot per 32 bytes of program data, capped by the input length so that
        // headers claiming huge sections cannot demand a huge reserve.
        rel32_.reserve(static_cast<size_t>(std::min<uint64_t>(dataBytes, length()) / 32));
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (const ElfSection &section : sections_) {
        if (section.type == SHT_PROGBITS && !ParseRel32RelocsFromSection(section))
            return false;
    }
    // Sections usually come in address order, and then the list already is.
    const auto byRva = [](const Rel32Reference &a, const Rel32Reference &b) { return a.rva < b.rva; };
    // stable_sort keeps references at the same RVA in the order the scan found them, the order in
    // which the walk later meets them.
    if (!std::is_sorted(rel32_.begin(), rel32_.end(), byRva))
        std::stable_sort(rel32_.begin(), rel32_.end(), byRva);
    return true;
}

bool DisassemblerElf::translateReferences()
{
    try {
        abs32Offsets_.resize(abs32Rvas_.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (size_t i = 0; i < abs32Rvas_.size(); ++i) {
        // A reference whose RVA maps to no file bytes fails the whole disassembly rather than
        // being dropped.
        if (!RvaToFileOffset(abs32Rvas_[i], &abs32Offsets_[i]))
            return false;
    }
    for (Rel32Reference &reference : rel32_) {
        if (!RvaToFileOffset(reference.rva, &reference.offset))
            return false;
    }
    return true;
}

bool DisassemblerElf::emitProgramData(const ElfSection &section, DisassembledProgram *program)
{
    if (!program->EmitOrigin(static_cast<uint32_t>(section.address)))
        return false;
    const uint64_t end = section.offset + section.size;
    uint64_t e = section.offset;
    // Each pass either emits literal bytes up to the next reference or emits the reference
    // starting at e; an abs32 offset already behind e overlapped something emitted, and fails.
    while (e < end) {
        if (abs32Next_ < abs32Offsets_.size() && abs32Offsets_[abs32Next_] < e)
            return false;
        // Rel32 references that start behind e overlapped an abs32 reference and are skipped.
        while (rel32Next_ < rel32_.size() && rel32_[rel32Next_].offset < e)
            ++rel32Next_;
        uint64_t stop = end;
        const bool abs32Left = abs32Next_ < abs32Offsets_.size();
        if (abs32Left && abs32Offsets_[abs32Next_] < stop)
            stop = abs32Offsets_[abs32Next_];
        // An abs32 reference that overlaps a rel32 reference wins.
        if (rel32Next_ < rel32_.size() && rel32_[rel32Next_].offset + 3 < stop)
            stop = rel32_[rel32Next_].offset;
        // With an abs32 at 100 and a rel32 at 98, 98 + 3 is not below 100, so bytes up to 100 go
        // out as literals, the abs32 covers 100 to 104, and the rel32 at 98 is then skipped.
        if (e < stop) {
            if (!EmitInputBytes(e, stop, program))
                return false;
            e = stop;
            continue;
        }
        if (abs32Left && abs32Offsets_[abs32Next_] == e) {
            // The value may run past the section's end, but never past the input's.
            uint64_t value;
            // The four stored bytes are the absolute target, which becomes the label's RVA.
            if (!readField(input(), e, 4, &value) ||
                !program->EmitAbs32(program->FindOrMakeAbs32Label(static_cast<uint32_t>(value))))
                return false;
            ++abs32Next_;
            e += 4;
            continue;
        }
        const Rel32Reference &reference = rel32_[rel32Next_];
        if (reference.offset != e)
            return false;
        // A section at address 0x1000 and offset 0x400 with a reference at offset 0x410 holding
        // relative target 0x24 gives 0x1010 + 0x24 = 0x1034.
        const uint32_t target =
            static_cast<uint32_t>(section.address + (e - section.offset)) + reference.relative_target;
        if (!EmitRel32(reference, target, program))
            return false;
        // Advances by Rel32Size, four here unless a subclass overrides it.
        e += Rel32Size(reference);
        ++rel32Next_;
    }
    return true;
}

bool DisassemblerElf::walkSections(DisassembledProgram *program)
{
    // The two cursors run across the whole walk: sections are visited in header order and each
    // consumes the references inside its range.
    abs32Next_ = 0;
    rel32Next_ = 0;
    uint64_t cursor = 0;
    for (const ElfSection &section : sections_) {
        // Only a no-bits section can start past the end; the gap before it stops at the end.
        const uint64_t gapEnd = std::min<uint64_t>(section.offset, length());
        if (gapEnd > cursor && !EmitInputBytes(cursor, gapEnd, program))
            return false;
        // The cursor moves to the section's start, but only program-data and relocation sections
        // advance it past their end; the bytes of every other section go out as literals in the
        // next gap or the final tail.
        cursor = section.offset;
        const uint64_t sectionEnd = saturatingAdd(section.offset, section.size);
        const auto nextAbs32Inside = [&] {
            return abs32Next_ < abs32Offsets_.size() && abs32Offsets_[abs32Next_] >= cursor &&
                   abs32Offsets_[abs32Next_] < sectionEnd;
        };
        switch (section.type) {
        case SHT_PROGBITS:
            if (!emitProgramData(section, program))
                return false;
            cursor = sectionEnd;
            break;
        case SHT_NOBITS:
        case SHT_INIT_ARRAY:
        case SHT_FINI_ARRAY:
            // Abs32 references in these sections are consumed without being emitted, so the final
            // count check still passes for them.
            while (nextAbs32Inside()) {
                Log("Skipping relocation entry for unsupported section: " + std::to_string(section.type),
                    LogLevel_DEBUG);
                ++abs32Next_;
            }
            break;
        case SHT_REL:
            if (!ParseRelocationSection(section, program))
                return false;
            cursor = sectionEnd;
            break;
        default:
            // That reference is never used, which fails the disassembly at the end.
            if (nextAbs32Inside())
                Log("Relocation address in unrecognized ELF section: " + std::to_string(section.type), LogLevel_DEBUG);
            break;
        }
    }
    // The tail after the last cursor, up to the length ParseHeader settled on, goes out as
    // literals.
    return cursor >= length() || EmitInputBytes(cursor, length(), program);
}

bool DisassemblerElf::Disassemble(DisassembledProgram *program)
{
    // A passed ParseHeader is required; ELF programs always get image base 0.
    if (!headerPassed_)
        return false;
    program->set_image_base(0);
    // Everything below reads section contents; a section reaching past the file is refused up front.
    if (!sectionsInsideFile() || !collectAbs32() || !collectRel32() || !translateReferences())
        return false;
    // The walk reads little of the input (literal runs only point into it), and its end is the
    // disassembly's peak: the scanned pages need not stay with it.
    ReleaseInput();
    // Every collected abs32 reference must have been emitted or skipped during the walk; any left
    // over fails the disassembly before labels are numbered.
    if (!walkSections(program) || abs32Next_ != abs32Offsets_.size())
        return false;
    program->DefaultAssignIndexes();
    return true;
}

} // namespace mvpatch
