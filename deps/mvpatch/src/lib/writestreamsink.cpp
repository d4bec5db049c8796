// Defines WriteStreamSink, output appended to a WriteStream in memory.
#include "writestreamsink.h"

#include "crc.h"
#include "log.h"

#include <algorithm>
#include <string>

namespace mvpatch {

namespace {

constexpr size_t kMinimumGrowth = 64 * 1024;

} // namespace

WriteStreamSink::WriteStreamSink(WriteStream *stream) : stream_(stream), base_(stream->Length()) {}

uint8_t *WriteStreamSink::Room(size_t wanted, size_t *granted)
{
    size_t free = stream_->Capacity() - stream_->Length();
    if (free == 0) {
        // Growth follows what was produced (doubling), never what a patch claims it will produce.
        const size_t growth = std::max(stream_->Length(), std::min(wanted, kMinimumGrowth));
        if (stream_->Failed() || !stream_->Reserve(growth)) {
            Log("Could not reserve " + std::to_string(growth) + " bytes for the new output", LogLevel_ERROR);
            return nullptr;
        }
        free = stream_->Capacity() - stream_->Length();
    }
    *granted = std::min(wanted, free);
    return stream_->MutableBuffer() + stream_->Length();
}

bool WriteStreamSink::Commit(size_t count)
{
    return stream_->Commit(count);
}

uint32_t WriteStreamSink::Crc() const
{
    return CalculateCrc(stream_->Buffer() + base_, stream_->Length() - base_);
}

} // namespace mvpatch
