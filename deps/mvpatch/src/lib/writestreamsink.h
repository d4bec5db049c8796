// Declares WriteStreamSink, output appended to a WriteStream in memory.
#pragma once

#include "outputsink.h"
#include "streams.h"

namespace mvpatch {

// Appends to stream behind the bytes it holds already; grows it by doubling as output arrives.
class WriteStreamSink : public OutputSink
{
public:
    explicit WriteStreamSink(WriteStream *stream);

    uint8_t *Room(size_t wanted, size_t *granted) override;
    [[nodiscard]] bool Commit(size_t count) override;
    uint32_t Crc() const override;
    bool Failed() const override { return stream_->Failed(); }

private:
    WriteStream *stream_;
    size_t base_;
};

} // namespace mvpatch
