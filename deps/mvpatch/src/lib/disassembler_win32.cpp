// Defines PE disassembly: header checks, base relocations, the rel32 scan of code sections and the file walk.
#include "disassembler_win32.h"

#include "log.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mvpatch {

namespace {

constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
// Index of the base relocation directory, the only entry kept.
constexpr uint32_t kBaseRelocationDirectory = 5;
// Directories whose entries are bounds-checked; only index 5 is stored.
constexpr uint32_t kCheckedDirectories[] = {0, 1, 2, 3, 5, 11, 12, 13, 14};
constexpr uint64_t kSectionEntry = 40;
// The one base relocation type accepted for 32-bit images; kRelocDir64 is the one for 64-bit
// images.
constexpr uint32_t kRelocHighLow = 3;
constexpr uint32_t kRelocDir64 = 10;

uint32_t load32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

// Checks the MZ stub, the PE offset at 60, the signature, file header and optional header. It then
// reads the size of image, image base, data directories and section table, and finally requires
// the bitness to match x64_ and a .text section to exist.
bool DisassemblerWin32::ParseHeader()
{
    headerPassed_ = false;
    const ReadStream &in = input();
    if (length() < 64)
        return Bad("Too small");
    if (start()[0] != 'M' || start()[1] != 'Z')
        return Bad("Not MZ");
    uint64_t pe = 0;
    if (!ReadLittleEndian(in, 60, 4, &pe) || pe >= length() || pe == 0 || pe + 24 >= length())
        return Bad("Bad offset to PE header");
    if (pe % 8 != 0)
        return Bad("Misaligned PE header");
    uint64_t signature = 0, sectionCount = 0, optionalSize = 0;
    if (!ReadLittleEndian(in, pe, 4, &signature) || signature != 0x4550)
        return Bad("no PE signature");
    // The checks above put the 24 bytes of signature and file header inside the file.
    if (!ReadLittleEndian(in, pe + 6, 2, &sectionCount) || !ReadLittleEndian(in, pe + 20, 2, &optionalSize))
        return Bad("Too small");
    const uint64_t optional = pe + 24;
    if (optional + optionalSize >= length())
        return Bad("optional header past end of file");
    if (optionalSize < 2)
        return Bad("optional header no magic");
    // From here on every optional header field read lies inside the optional header, and so inside the file.
    uint64_t magic = 0;
    if (!ReadLittleEndian(in, optional, 2, &magic))
        return Bad("optional header no magic");
    uint32_t directoriesAt;
    // Data directories start at 112 in PE32+ and 96 in PE32; their count is the four bytes just
    // before them.
    if (magic == kMagicPe32Plus)
        directoriesAt = 112;
    else if (magic == kMagicPe32)
        directoriesAt = 96;
    else
        return Bad("unrecognized magic");
    if (optionalSize < directoriesAt)
        return Bad("optional header too short");
    pe32Plus_ = magic == kMagicPe32Plus;
    uint64_t sizeOfImage = 0;
    // SizeOfImage sits at 56 in both layouts; the image base is 8 bytes at 24 in PE32+ and 4 bytes
    // at 28 in PE32.
    bool read = ReadLittleEndian(in, optional + 56, 4, &sizeOfImage);
    read = read && (pe32Plus_ ? ReadLittleEndian(in, optional + 24, 8, &imageBase_)
                              : ReadLittleEndian(in, optional + 28, 4, &imageBase_));
    if (!read)
        return Bad("optional header too short");
    // Set before readDataDirectories, which bounds directory sizes by it.
    sizeOfImage_ = static_cast<uint32_t>(sizeOfImage);
    if (!readDataDirectories(optional, directoriesAt, static_cast<uint16_t>(optionalSize)))
        return Bad("malformed data directory");
    // The section table follows the optional header; readSections reports its own errors.
    if (!readSections(optional + optionalSize, static_cast<uint32_t>(sectionCount)))
        return false;

    // x64_ fixes the kind accepted, and the magic must agree.
    if (x64_ && !pe32Plus_)
        return Bad("32 bit executables are not supported by this disassembler");
    if (!x64_ && pe32Plus_)
        return Bad("64 bit executables are not supported by this disassembler");
    // At least one section must be named exactly .text.
    if (std::none_of(sections_.begin(), sections_.end(), [](const PeSection &s) { return s.text; }))
        return Bad("Resource-only executables are not yet supported");
    headerPassed_ = true;
    return Good();
}

// Reads the checked directories that lie below the stored count. A bad entry sets the result from
// Bad and the loop goes on, so all are checked; an index at or past the count leaves a default
// entry.
bool DisassemblerWin32::readDataDirectories(uint64_t optional, uint32_t directoriesAt, uint16_t optionalSize)
{
    uint64_t count = 0;
    if (!ReadLittleEndian(input(), optional + directoriesAt - 4, 4, &count))
        return false;
    bool good = true;
    for (uint32_t index : kCheckedDirectories) {
        PeDirectory directory;
        if (index < count) {
            const uint64_t at = directoriesAt + uint64_t(index) * 8;
            uint64_t rva = 0, size = 0;
            if (at >= optionalSize) {
                good = Bad("number of data directories inconsistent");
                continue;
            }
            if (!ReadLittleEndian(input(), optional + at, 4, &rva) ||
                !ReadLittleEndian(input(), optional + at + 4, 4, &size)) {
                good = Bad("data directory outside image");
                continue;
            }
            // Sizes are bounded by the image size; the RVA is not checked here.
            if (size > sizeOfImage_) {
                good = Bad("data directory size too big");
                continue;
            }
            directory.rva = static_cast<uint32_t>(rva);
            directory.size = static_cast<uint32_t>(size);
        }
        // For an absent base relocation directory this stores the default entry.
        if (index == kBaseRelocationDirectory)
            baseRelocations_ = directory;
    }
    return good;
}

// Fills sections_ from the table, lists the sections that have file bytes in fileOrder_ by
// ascending raw offset, and cuts the length to the farthest raw end.
bool DisassemblerWin32::readSections(uint64_t table, uint32_t count)
{
    ReadStream view;
    // count * 40 is 64-bit, so it cannot wrap before the bounds check.
    if (!input().View(table, count * kSectionEntry, &view))
        return Bad("section table past end of file");
    try {
        // fileOrder_ holds pointers into sections_, so sections_ must not be resized after this.
        sections_.assign(count, PeSection());
    } catch (const std::bad_alloc &) {
        return Bad("Out of memory");
    }
    uint64_t detected = 0;
    try {
        fileOrder_.clear();
        fileOrder_.reserve(count);
    } catch (const std::bad_alloc &) {
        return Bad("Out of memory");
    }
    for (PeSection &section : sections_) {
        const uint8_t *entry = view.Take(kSectionEntry);
        // The six bytes include the terminating zero, so names such as .textbss do not count.
        section.text = std::memcmp(entry, ".text", 6) == 0;
        section.virtual_size = load32(entry + 8);
        section.virtual_address = load32(entry + 12);
        section.raw_size = load32(entry + 16);
        section.raw_offset = load32(entry + 20);
        // Both are 32-bit; the sum is taken in 64 bits so it cannot wrap.
        detected = std::max(detected, uint64_t(section.raw_offset) + section.raw_size);
        if (section.raw_size != 0)
            fileOrder_.push_back(&section);
    }
    std::stable_sort(fileOrder_.begin(), fileOrder_.end(),
                     [](const PeSection *a, const PeSection *b) { return a->raw_offset < b->raw_offset; });
    // Never grows the length; with no sections it becomes 0, and bytes past the farthest raw end
    // fall outside the program.
    set_length(static_cast<size_t>(std::min<uint64_t>(length(), detected)));
    return true;
}

// The first section whose virtual range holds rva decides. The unsigned difference wraps for an
// rva below the section, so one compare tests both ends: rva 0xFFF against address 0x1000 gives
// 0xFFFFFFFF. An rva in the zero-filled part past the raw data has no offset.
bool DisassemblerWin32::RvaToFileOffset(uint32_t rva, uint64_t *offset) const
{
    for (const PeSection &section : sections_) {
        const uint32_t delta = rva - section.virtual_address;
        if (delta < section.virtual_size) {
            if (delta >= section.raw_size)
                return false;
            *offset = uint64_t(section.raw_offset) + delta;
            return true;
        }
    }
    // RVAs 0 and 2 outside every section map to the same offset.
    if (rva == 0 || rva == 2) {
        *offset = rva;
        return true;
    }
    Log("REACHED UNREACHABLE", LogLevel_ERROR);
    return false;
}

// The first section whose raw bytes hold offset decides; the result is 0 for none, which cannot be
// told apart from a real RVA 0.
uint32_t DisassemblerWin32::FileOffsetToRva(uint64_t offset) const
{
    for (const PeSection &section : sections_) {
        if (offset >= section.raw_offset && offset - section.raw_offset < section.raw_size)
            return section.virtual_address + static_cast<uint32_t>(offset - section.raw_offset);
    }
    return 0;
}

// index persists between calls, so a walk over the whole file passes fileOrder_ once. Sections
// starting before cursor are passed over, and null means none is left.
const PeSection *DisassemblerWin32::nextInFileOrder(uint64_t cursor, size_t *index) const
{
    while (*index < fileOrder_.size() && fileOrder_[*index]->raw_offset < cursor)
        ++*index;
    return *index < fileOrder_.size() ? fileOrder_[*index] : nullptr;
}

bool DisassemblerWin32::sectionsInsideFile() const
{
    // The detected length covers every section, so a section past it reaches past the input.
    for (const PeSection &section : sections_) {
        if (section.raw_size != 0 && !RangeFits(section.raw_offset, section.raw_size, length()))
            return false;
    }
    return true;
}

// Reads every base relocation block into sorted abs32 RVAs, each a page plus a 12-bit offset; an
// empty directory gives none.
bool DisassemblerWin32::collectAbs32()
{
    abs32Rvas_.clear();
    if (baseRelocations_.size == 0)
        return true;
    uint64_t offset;
    if (!RvaToFileOffset(baseRelocations_.rva, &offset) || !RangeFits(offset, baseRelocations_.size, length()))
        return Bad(".relocs outside image");
    // Any other nonzero type fails the whole parse.
    const uint32_t type = x64_ ? kRelocDir64 : kRelocHighLow;
    const uint64_t end = offset + baseRelocations_.size;
    uint64_t block = offset;
    try {
        // The walk stops once the next block's entries would start at or past the directory's end.
        while (block + 8 < end) {
            uint64_t page = 0, size = 0;
            if (!ReadLittleEndian(input(), block, 4, &page) || !ReadLittleEndian(input(), block + 4, 4, &size))
                return Bad(".relocs block outside image");
            // The block size counts its 8-byte header and must be a multiple of 4.
            if (size < 8 || size % 4 != 0)
                return Bad("unreasonable relocs block");
            ReadStream entries;
            if (!input().View(block + 8, size - 8, &entries))
                return Bad(".relocs block outside image");
            while (!entries.Empty()) {
                const uint8_t *entry = entries.Take(2);
                const uint32_t value = uint32_t(entry[0]) | uint32_t(entry[1]) << 8;
                // Smaller values have type 0: padding.
                if (value <= 0xFFF)
                    continue;
                if (value >> 12 != type)
                    return Bad("unknown type of reloc");
                abs32Rvas_.push_back(static_cast<uint32_t>(page) + (value & 0xFFF));
            }
            block += size;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::sort(abs32Rvas_.begin(), abs32Rvas_.end());
    return true;
}

// Scans .text sections in file order; a section starting before the end of the previous one is
// passed over, and the cursor moves to each visited section's end.
bool DisassemblerWin32::collectRel32()
{
    rel32Rvas_.clear();
    uint64_t cursor = 0;
    size_t index = 0;
    for (const PeSection *section = nextInFileOrder(cursor, &index); section;
         section = nextInFileOrder(cursor, &index)) {
        if (section->text && !scanText(*section))
            return false;
        cursor = uint64_t(section->raw_offset) + section->raw_size;
    }
    std::sort(rel32Rvas_.begin(), rel32Rvas_.end());
    return true;
}

// Records the RVA of every x86 displacement in the section that overlaps no abs32 reference and
// has a valid target, skipping the base relocation table if it lies here.
bool DisassemblerWin32::scanText(const PeSection &section)
{
    ReadStream view;
    if (!input().View(section.raw_offset, section.raw_size, &view))
        return false;
    const uint8_t *bytes = view.Take(section.raw_size);
    const uint64_t end = section.raw_size;
    // The RVA of the first section holding this section's first file byte.
    const uint32_t sectionRva = FileOffsetToRva(section.raw_offset);
    // Targets that are not RIP-relative must stay within this section's virtual extent and the
    // image.
    const uint64_t targetsEnd = std::min<uint64_t>(uint64_t(sectionRva) + section.virtual_size, sizeOfImage_);
    const auto rvaAt = [&](uint64_t p) { return sectionRva + static_cast<uint32_t>(p); };
    try {
        uint64_t p = 0;
        while (p < end) {
            if (rvaAt(p) == baseRelocations_.rva && baseRelocations_.size != 0) {
                p += baseRelocations_.size;
                continue;
            }
            bool ripRelative;
            const uint64_t candidate = FindX86Displacement(bytes, p, end, x64_, &ripRelative);
            if (candidate == end) {
                ++p;
                continue;
            }
            // A displacement overlapping an absolute reference is not one: resume after the latter.
            const uint32_t m = rvaAt(candidate);
            // An abs32 reference at m - 3 to m + 3 overlaps the four bytes at m. Example: m 0x1005
            // and an abs32 at 0x1003 give p = candidate + 2, rva 0x1007, just past the abs32
            // bytes.
            const auto abs32 = std::lower_bound(abs32Rvas_.begin(), abs32Rvas_.end(), m >= 3 ? m - 3 : 0u);
            if (abs32 != abs32Rvas_.end() && uint64_t(*abs32) < uint64_t(m) + 4) {
                p = candidate + (uint64_t(*abs32) + 4 - m);
                continue;
            }
            const uint32_t target = m + 4 + load32(bytes + candidate);
            // RIP-relative targets may be anywhere below the image size.
            const bool valid = ripRelative ? target < sizeOfImage_ : target >= sectionRva && target < targetsEnd;
            if (valid) {
                rel32Rvas_.push_back(m);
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

// Writes one section at its origin. abs32 and rel32 references become labels, the base relocation
// table becomes one marker, and every other byte joins a literal run.
bool DisassemblerWin32::emitRegion(const PeSection &section, DisassembledProgram *program)
{
    const uint64_t begin = section.raw_offset;
    const uint64_t end = begin + section.raw_size;
    const uint32_t regionRva = FileOffsetToRva(begin);
    if (!program->EmitOrigin(regionRva))
        return false;
    auto abs32 = std::lower_bound(abs32Rvas_.begin(), abs32Rvas_.end(), regionRva);
    auto rel32 = std::lower_bound(rel32Rvas_.begin(), rel32Rvas_.end(), regionRva);
    // Literal bytes are gathered into runs; a run encodes exactly as the same bytes one at a time.
    uint64_t literal = begin;
    uint64_t p = begin;
    while (p < end) {
        const uint32_t h = regionRva + static_cast<uint32_t>(p - begin);
        while (abs32 != abs32Rvas_.end() && *abs32 < h)
            ++abs32;
        while (rel32 != rel32Rvas_.end() && *rel32 < h)
            ++rel32;
        // Sections that share addresses could meet the table twice; a program holds one table.
        const bool relocations = h == baseRelocations_.rva && !relocationsEmitted_;
        // A reference needs its four bytes inside the region.
        const bool reference =
            end - p >= 4 && ((abs32 != abs32Rvas_.end() && *abs32 == h) || (rel32 != rel32Rvas_.end() && *rel32 == h));
        if (!relocations && !reference) {
            ++p;
            continue;
        }
        if (!EmitInputBytes(literal, p, program))
            return false;
        if (relocations) {
            if (!program->EmitPeRelocTable())
                return false;
            relocationsEmitted_ = true;
            if (baseRelocations_.size != 0) {
                // The table is regenerated at assembly, so its bytes are not part of the program.
                p += baseRelocations_.size;
                // The table may run past the region, so p can pass end; the loop then stops, and
                // the final flush uses min as well.
                literal = std::min(p, end);
                continue;
            }
            // An empty table is only a marker; the bytes at its place are read as usual.
            literal = p;
            if (!reference) {
                ++p;
                continue;
            }
        }
        uint64_t value = 0;
        if (!ReadLittleEndian(input(), p, 4, &value))
            return false;
        // An abs32 reference wins when both lists hold h. Its label is the stored address less the
        // image base, cut to 32 bits: 0x401234 with base 0x400000 gives 0x1234.
        if (abs32 != abs32Rvas_.end() && *abs32 == h) {
            if (!program->EmitAbs32(
                    program->FindOrMakeAbs32Label(static_cast<uint32_t>(value) - static_cast<uint32_t>(imageBase_))))
                return false;
        } else if (!program->EmitRel32(program->FindOrMakeRel32Label(h + 4 + static_cast<uint32_t>(value)))) {
            return false;
        }
        p += 4;
        literal = p;
    }
    return EmitInputBytes(literal, std::min(p, end), program);
}

// collectAbs32 must run before collectRel32, because the rel32 scan skips displacements that
// overlap abs32 references. The file is then written in order, with bytes between sections as
// literals.
bool DisassemblerWin32::Disassemble(DisassembledProgram *program)
{
    if (!headerPassed_)
        return false;
    program->set_image_base(x64_ ? imageBase_ : static_cast<uint32_t>(imageBase_));
    if (!sectionsInsideFile() || !collectAbs32() || !collectRel32())
        return false;
    // Reset so each call emits the table marker again.
    relocationsEmitted_ = false;
    uint64_t cursor = 0;
    size_t index = 0;
    while (cursor < length()) {
        const PeSection *section = nextInFileOrder(cursor, &index);
        if (!section)
            break;
        if (!EmitInputBytes(cursor, section->raw_offset, program) || !emitRegion(*section, program))
            return false;
        cursor = uint64_t(section->raw_offset) + section->raw_size;
    }
    program->DefaultAssignIndexes();
    return true;
}

} // namespace mvpatch
