// Defines Mach-O disassembly: header and load command checks, the rel32 scan of code sections and the file walk.
#include "disassembler_macho.h"

#include <algorithm>
#include <new>

namespace mvpatch {

namespace {

// Both are read little-endian, so only little-endian thin images match.
constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX64 = 0x01000007;
constexpr uint32_t kSegment32 = 1;
constexpr uint32_t kSegment64 = 25;
// Rebased addresses, sizes and offsets must fit here, since RVAs are 32-bit.
constexpr uint64_t kLimit32 = 0xFFFFFFFF;
// Regular sections that hold only instructions.
constexpr uint32_t kCodeMask = 0x800000FF;
// The mask covers the section type byte and the pure-instructions attribute; a code section has
// type 0 with that attribute set.
constexpr uint32_t kCodeFlags = 0x80000000;

uint32_t load32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t load64(const uint8_t *p)
{
    return load32(p) | uint64_t(load32(p + 4)) << 32;
}

struct SegmentLayout {
    uint64_t header;  // the command's size without its sections
    uint64_t section; // one section record
    size_t word;      // width of addresses and sizes
    const char *unsupported;
    const char *bad;
};

constexpr SegmentLayout kLayout32 = {56, 68, 4, "LC_SEGMENT not supported", "bad LC_SEGMENT"};
constexpr SegmentLayout kLayout64 = {72, 80, 8, "LC_SEGMENT_64 not supported", "bad LC_SEGMENT_64"};

} // namespace

bool DisassemblerMacho::ParseHeader()
{
    // Reset first so a repeated call does not pile up segments or sections.
    headerPassed_ = false;
    segments_.clear();
    code_.clear();
    // 32 bytes cover the 64-bit header; the 32-bit one is 28.
    if (length() < 32)
        return Bad("Too small");
    const uint8_t *header = start();
    const uint32_t magic = load32(header);
    const uint32_t cpu = load32(header + 4);
    uint64_t commandsAt;
    if (magic == kMagic64) {
        if (cpu != kCpuX64)
            return Bad("unsupported cpu type");
        kind_ = EXE_MACHO_X64;
        commandsAt = 32;
    } else if (magic == kMagic32) {
        if (cpu != kCpuX86)
            return Bad("unsupported cpu type");
        kind_ = EXE_MACHO_X86;
        commandsAt = 28;
    } else {
        return Bad("Unknown magic type");
    }
    const uint32_t fileType = load32(header + 12);
    // These are executable, preload, dynamic library and bundle in the Mach-O numbering.
    if (fileType != 2 && fileType != 5 && fileType != 6 && fileType != 8)
        return Bad("Unsupported filetype in header");

    // Each command takes at least 8 bytes of the file, so a huge count ends at the file's end.
    const uint32_t count = load32(header + 16);
    uint64_t at = commandsAt;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t command = 0, size = 0;
        if (!ReadLittleEndian(input(), at, 4, &command) || !ReadLittleEndian(input(), at + 4, 4, &size))
            return Bad("file to small in load commands");
        if (size < 8)
            return Bad("load command too small");
        if (!RangeFits(at, size, length()))
            return Bad("file to small in load commands");
        // Other commands are skipped; parseSegment reports its own error.
        if ((command == kSegment32 || command == kSegment64) && !parseSegment(at, size, command == kSegment64))
            return false;
        at += size;
    }
    // Must follow the whole walk, since the base is the smallest address of all recorded segments.
    if (!rebase())
        return false;
    if (code_.empty())
        return Bad("Resource-only executables are not yet supported");
    // Disassemble needs ascending file offsets; the stable sort keeps header order for equal
    // offsets.
    std::stable_sort(code_.begin(), code_.end(),
                     [](const MachoSection &a, const MachoSection &b) { return a.file_offset < b.file_offset; });
    // The length is cut to the farthest segment end and never grown. A 64-bit segment without
    // sections is not recorded, so it counts neither here nor in rebasing.
    uint64_t extent = 0;
    for (const MachoSegment &segment : segments_)
        extent = std::max(extent, segment.file_offset + segment.file_size);
    set_length(static_cast<size_t>(std::min<uint64_t>(length(), extent)));
    headerPassed_ = true;
    return Good();
}

// Reads the fixed fields, checks them and keeps the code sections; at and commandSize are already
// checked against the file by the caller.
bool DisassemblerMacho::parseSegment(uint64_t at, uint64_t commandSize, bool wide)
{
    const SegmentLayout &layout = wide ? kLayout64 : kLayout32;
    // The segment width must match the header's.
    if (wide != (kind_ == EXE_MACHO_X64))
        return Bad(layout.unsupported);
    if (commandSize < layout.header)
        return Bad(layout.bad);
    ReadStream command;
    if (!input().View(at, commandSize, &command))
        return Bad("file to small in load commands");
    // Fixed fields start at 24, after the command word, its size and the 16-byte name.
    const uint8_t *fields = command.Take(layout.header);
    const size_t w = layout.word;
    const auto word = [w](const uint8_t *p) { return w == 8 ? load64(p) : load32(p); };
    MachoSegment segment;
    segment.address = word(fields + 24);
    segment.size = word(fields + 24 + w);
    segment.file_offset = word(fields + 24 + 2 * w);
    segment.file_size = word(fields + 24 + 3 * w);
    // The section count follows the four words and the two protection words.
    const uint32_t sectionCount = load32(fields + 24 + 4 * w + 8);
    // Such a segment is left out of segments_; a 32-bit one is kept.
    if (wide && sectionCount == 0)
        return true;
    if (segment.size > kLimit32 || segment.file_offset > kLimit32 || segment.file_size > kLimit32)
        return Bad("overflow");
    if (!RangeFits(segment.file_offset, segment.file_size, length()))
        return Bad("segment too large");
    // The product is 64-bit and commandSize is at least the header size, so neither side wraps;
    // every Take below then has its bytes.
    if (sectionCount * layout.section > commandSize - layout.header)
        return Bad("sections too small");
    try {
        segments_.push_back(segment);
        for (uint32_t i = 0; i < sectionCount; ++i) {
            // Each record starts with two 16-byte names; the file offset is 32-bit in both
            // layouts, and the flags come 16 bytes after it.
            const uint8_t *record = command.Take(layout.section);
            MachoSection section;
            section.address = word(record + 32);
            section.size = word(record + 32 + w);
            section.file_offset = load32(record + 32 + 2 * w);
            const uint32_t flags = load32(record + 32 + 2 * w + 16);
            if (section.size > kLimit32)
                return Bad("overflow");
            // Non-code sections are dropped without further checks.
            if ((flags & kCodeMask) != kCodeFlags)
                continue;
            // Written without sums that could wrap. Segment 0x1000 of size 0x100 and section
            // 0x10F0 of size 0x20: 0xF0 > 0x100 - 0x20 = 0xE0, so it fails.
            if (section.address < segment.address || section.size > segment.size ||
                section.address - segment.address > segment.size - section.size)
                return Bad("section larger than segment");
            code_.push_back(section);
        }
    } catch (const std::bad_alloc &) {
        return Bad("Out of memory");
    }
    return true;
}

// Subtracts the smallest segment address from every segment and code section, and checks that each
// segment then ends within 32 bits.
bool DisassemblerMacho::rebase()
{
    if (segments_.empty())
        return true;
    uint64_t base = segments_.front().address;
    for (const MachoSegment &segment : segments_)
        base = std::min(base, segment.address);
    for (MachoSegment &segment : segments_) {
        segment.address -= base;
        if (segment.address > kLimit32 || segment.size > kLimit32 - segment.address)
            return Bad("overflow");
    }
    // Every code section lies inside its segment, so it fits as well.
    for (MachoSection &section : code_)
        section.address -= base;
    return true;
}

// The first segment, in load command order, whose file bytes hold offset gives the RVA.
bool DisassemblerMacho::fileOffsetToRva(uint64_t offset, uint32_t *rva) const
{
    for (const MachoSegment &segment : segments_) {
        if (offset >= segment.file_offset && offset - segment.file_offset < segment.file_size) {
            *rva = static_cast<uint32_t>(segment.address + (offset - segment.file_offset));
            return true;
        }
    }
    return false;
}

// Uses the memory size, so a target in a segment's zero-filled tail still counts.
bool DisassemblerMacho::insideSegment(uint32_t rva) const
{
    for (const MachoSegment &segment : segments_) {
        if (rva >= segment.address && rva - segment.address < segment.size)
            return true;
    }
    return false;
}

// Records the RVA of every x86 displacement whose own place maps into a segment and whose target,
// rva + 4 + displacement in 32-bit arithmetic, lies in one. A recorded displacement's four bytes
// are not scanned again.
bool DisassemblerMacho::scanSection(const MachoSection &section)
{
    ReadStream view;
    if (!input().View(section.file_offset, section.size, &view))
        return false;
    const uint8_t *bytes = view.Take(view.Remaining());
    const uint64_t end = section.size;
    const bool x64 = kind_ == EXE_MACHO_X64;
    try {
        uint64_t p = 0;
        while ((p = SkipToX86Candidate(bytes, p, end, x64)) < end) {
            // The RIP-relative forms need no other target rule here.
            bool ripRelative;
            const uint64_t candidate = FindX86Displacement(bytes, p, end, x64, &ripRelative);
            uint32_t rva;
            if (candidate != end && fileOffsetToRva(section.file_offset + candidate, &rva) &&
                insideSegment(rva + 4 + load32(bytes + candidate))) {
                // Order across sections is not kept; Disassemble sorts afterwards.
                rel32Rvas_.push_back(rva);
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

// Writes the section at its origin, turning each recorded RVA with four bytes left in the section
// into a rel32 label and the rest into literal runs.
bool DisassemblerMacho::emitSection(const MachoSection &section, DisassembledProgram *program)
{
    const uint32_t origin = static_cast<uint32_t>(section.address);
    if (!program->EmitOrigin(origin))
        return false;
    // rel32Rvas_ is sorted and h only grows, so the iterator only moves forward.
    auto rel32 = std::lower_bound(rel32Rvas_.begin(), rel32Rvas_.end(), origin);
    const uint64_t end = section.file_offset + section.size;
    // Literal bytes are gathered into runs; a run encodes exactly as the same bytes one at a time.
    uint64_t literal = section.file_offset;
    uint64_t p = literal;
    while (p < end) {
        const uint32_t h = origin + static_cast<uint32_t>(p - section.file_offset);
        while (rel32 != rel32Rvas_.end() && *rel32 < h)
            ++rel32;
        if (rel32 == rel32Rvas_.end() || *rel32 != h || end - p < 4) {
            ++p;
            continue;
        }
        uint64_t displacement = 0;
        if (!EmitInputBytes(literal, p, program) || !ReadLittleEndian(input(), p, 4, &displacement) ||
            !program->EmitRel32(program->FindOrMakeRel32Label(h + 4 + static_cast<uint32_t>(displacement))))
            return false;
        p += 4;
        literal = p;
    }
    return EmitInputBytes(literal, end, program);
}

// Needs a successful ParseHeader. The image base is 0 because addresses were rebased. Code
// sections are checked against the trimmed length and all are scanned before any is written; the
// file is then written in order.
bool DisassemblerMacho::Disassemble(DisassembledProgram *program)
{
    if (!headerPassed_)
        return false;
    program->set_image_base(0);
    for (const MachoSection &section : code_) {
        if (!RangeFits(section.file_offset, section.size, length()))
            return false;
    }
    rel32Rvas_.clear();
    for (const MachoSection &section : code_) {
        if (!scanSection(section))
            return false;
    }
    std::sort(rel32Rvas_.begin(), rel32Rvas_.end());
    // Each code section is taken once, even one of size 0 that leaves the cursor where it was.
    uint64_t cursor = 0;
    size_t next = 0;
    while (cursor < length()) {
        // A section starting before the cursor overlaps bytes already written and is skipped.
        while (next < code_.size() && code_[next].file_offset < cursor)
            ++next;
        // With no section left, the rest of the file is literal.
        if (next == code_.size()) {
            if (!EmitInputBytes(cursor, length(), program))
                return false;
            break;
        }
        const MachoSection &section = code_[next++];
        if (!EmitInputBytes(cursor, section.file_offset, program) || !emitSection(section, program))
            return false;
        cursor = section.file_offset + section.size;
    }
    program->DefaultAssignIndexes();
    return true;
}

} // namespace mvpatch
