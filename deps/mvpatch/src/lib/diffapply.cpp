// Defines the apply side of the binary difference patch.
#include "diff.h"

#include "crc.h"
#include "log.h"
#include "lzmaio.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace mvpatch {

namespace {

void logError(const std::string &message)
{
    Log(message, LogLevel_ERROR);
}

// The three runs a patch body is made of.
struct PatchStreams {
    ReadStream control;
    ReadStream diff;
    ReadStream extra;
};

// Method 0 layout: three lengths, then the runs back to back. On success source points past them.
bool splitRawPayload(ReadStream *source, PatchStreams *streams)
{
    ReadStream cursor = *source;
    uint32_t lengths[3];
    for (uint32_t &length : lengths) {
        if (!cursor.ReadVarint32(&length)) {
            logError("Corrupt patch lengths");
            return false;
        }
    }
    const size_t left = cursor.Remaining();
    const uint8_t *control = cursor.Take(lengths[0]);
    const uint8_t *diff = control ? cursor.Take(lengths[1]) : nullptr;
    const uint8_t *extra = diff ? cursor.Take(lengths[2]) : nullptr;
    if (!extra) {
        const uint64_t total = uint64_t(lengths[0]) + lengths[1] + lengths[2];
        logError("Corrupt patch lengths: " + std::to_string(total) + " bytes of runs but " + std::to_string(left) +
                 " left");
        return false;
    }
    streams->control.Init(control, lengths[0]);
    streams->diff.Init(diff, lengths[1]);
    streams->extra.Init(extra, lengths[2]);
    *source = cursor;
    return true;
}

// Adds 16 bytes at a time (one vector instruction), as the compiler does not vectorise the loop by
// itself at every optimisation level; the output buffer never overlaps the inputs.
void addBytes(uint8_t *to, const uint8_t *diff, const uint8_t *from, size_t count)
{
    typedef uint8_t Block __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + sizeof(Block) <= count; i += sizeof(Block)) {
        Block a, b;
        std::memcpy(&a, diff + i, sizeof a);
        std::memcpy(&b, from + i, sizeof b);
        a += b;
        std::memcpy(to + i, &a, sizeof a);
    }
    for (; i < count; ++i)
        to[i] = static_cast<uint8_t>(diff[i] + from[i]);
}

class Applier
{
public:
    Applier(const ReadStream *parts, size_t partCount, PatchStreams *streams, uint8_t *out, uint32_t newSize)
        : parts_(parts), partCount_(partCount), s_(streams), out_(out), newSize_(newSize)
    {
        for (size_t i = 0; i < partCount; ++i)
            oldLength_ += parts[i].Length();
    }

    bool run();
    size_t produced() const { return produced_; }

private:
    // Adds count old bytes from position on, which lie inside the old input, to the diff bytes.
    void addOld(uint8_t *to, const uint8_t *diff, uint64_t position, size_t count);

    const ReadStream *parts_;
    size_t partCount_;
    size_t oldLength_ = 0;
    // The part that held the last position read, and where it starts in the old input.
    size_t part_ = 0;
    uint64_t partStart_ = 0;
    PatchStreams *s_;
    uint8_t *out_;
    uint32_t newSize_;
    size_t produced_ = 0;
};

void Applier::addOld(uint8_t *to, const uint8_t *diff, uint64_t position, size_t count)
{
    while (count > 0) {
        while (position < partStart_)
            partStart_ -= parts_[--part_].Length();
        while (position - partStart_ >= parts_[part_].Length())
            partStart_ += parts_[part_++].Length();
        const size_t offset = static_cast<size_t>(position - partStart_);
        const size_t run = std::min(count, parts_[part_].Length() - offset);
        addBytes(to, diff, parts_[part_].Start() + offset, run);
        to += run;
        diff += run;
        position += run;
        count -= run;
    }
}

bool Applier::run()
{
    // The old position is kept wider than the format's 32 bits so no seek sum can wrap.
    int64_t position = 0;
    while (produced_ < newSize_) {
        int32_t copy, extra, seek;
        if (!s_->control.ReadVarint32Signed(&copy) || !s_->control.ReadVarint32Signed(&extra) ||
            !s_->control.ReadVarint32Signed(&seek)) {
            logError("Corrupt patch reading control");
            return false;
        }
        const size_t room = newSize_ - produced_;
        const uint8_t *diffBytes = nullptr;
        if (copy >= 0 && position >= 0 && RangeFits(uint64_t(position), uint64_t(copy), oldLength_) &&
            size_t(copy) <= room)
            diffBytes = s_->diff.Take(size_t(copy));
        if (!diffBytes) {
            logError("Corrupt patch copy of " + std::to_string(copy) + " bytes at old position " +
                     std::to_string(position));
            return false;
        }
        addOld(out_ + produced_, diffBytes, uint64_t(position), size_t(copy));
        produced_ += size_t(copy);

        if (extra > 0 && size_t(extra) > newSize_ - produced_) {
            logError("Corrupt patch");
            return false;
        }
        const uint8_t *extraBytes = extra >= 0 ? s_->extra.Take(size_t(extra)) : nullptr;
        if (!extraBytes) {
            logError("Corrupt patch extra of " + std::to_string(extra) + " bytes");
            return false;
        }
        if (extra > 0)
            std::memcpy(out_ + produced_, extraBytes, size_t(extra));
        produced_ += size_t(extra);
        position += int64_t(copy) + seek;
    }
    return true;
}

} // namespace

bool ApplyDiff(ReadStream *old_stream, ReadStream *patch, WriteStream *new_stream, bool header)
{
    const ReadStream rest(old_stream->Current(), old_stream->Remaining());
    return ApplyDiff(&rest, 1, patch, new_stream, header);
}

bool ApplyDiff(const ReadStream *old_parts, size_t part_count, ReadStream *patch, WriteStream *new_stream, bool header)
{
    ReadStream cursor = *patch;
    uint32_t expectedCrc = 0;
    if (header) {
        char magic[8];
        if (!cursor.Read(magic, sizeof magic)) {
            logError("Truncated patch header");
            return false;
        }
        if (std::memcmp(magic, kDiffMagic, sizeof magic) != 0) {
            logError("Corrupt patch header");
            return false;
        }
        if (!cursor.ReadVarint32(&expectedCrc)) {
            logError("Could not read crc");
            return false;
        }
    }
    uint8_t method;
    if (!cursor.Read(&method, 1)) {
        logError("Could not read compression method");
        return false;
    }
    if (method > 2) {
        logError("Invalid compression method");
        return false;
    }
    uint32_t newSize;
    if (!cursor.ReadVarint32(&newSize)) {
        logError("Could not read new size");
        return false;
    }

    // Buffers for the decompressed runs of methods 1 and 2; freed on every path by their destructors.
    WriteStream blocks[3];
    PatchStreams streams;
    if (method == 1) {
        for (WriteStream &block : blocks) {
            if (!ReadLzma2(&cursor, &block))
                return false;
        }
        streams.control.Init(blocks[0]);
        streams.diff.Init(blocks[1]);
        streams.extra.Init(blocks[2]);
    } else if (method == 2) {
        if (!ReadLzma2(&cursor, &blocks[0]))
            return false;
        ReadStream payload(blocks[0]);
        if (!splitRawPayload(&payload, &streams))
            return false;
    } else if (!splitRawPayload(&cursor, &streams)) {
        return false;
    }

    // Every output byte comes from a diff or an extra byte, so a patch can never produce more than
    // those runs hold: reserving beyond that would only let a lying new size allocate gigabytes.
    const uint64_t producible = uint64_t(streams.diff.Remaining()) + streams.extra.Remaining();
    const size_t reserve = static_cast<size_t>(producible < newSize ? producible : newSize);
    if (!new_stream->Reserve(reserve)) {
        logError("Could not reserve " + std::to_string(reserve) + " bytes for the new output");
        return false;
    }
    const size_t base = new_stream->Length();
    Applier applier(old_parts, part_count, &streams, new_stream->MutableBuffer() + base, newSize);
    const bool applied = applier.run();
    // Partial output stays visible after a failure; the reservation covers all that was produced.
    if (!new_stream->Commit(applier.produced()) || !applied)
        return false;

    if (header && CalculateCrc(new_stream->Buffer() + base, newSize) != expectedCrc) {
        logError("crc mismatch");
        return false;
    }
    *patch = cursor;
    return true;
}

} // namespace mvpatch
