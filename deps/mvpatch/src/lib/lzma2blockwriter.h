// Declares Lzma2BlockWriter, which writes one LZMA2 block from content handed over piece by piece.
#pragma once

#include "lzmaio.h"

#include <boost/noncopyable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace mvpatch {

struct Lzma2BlockLayout;

// The block's bytes are those WriteLzma2Streamed writes for the whole content: the writer cuts the
// content into the same chunks as they fill and codes up to Lzma2WriterThreads() of them at once,
// handing the output to emit in order. Memory holds the chunks at work and the one being filled,
// never the whole block.
class Lzma2BlockWriter : private boost::noncopyable
{
public:
    // length: the whole content's, which the block's header carries; nothing is emitted before the
    // first Append or Finish. release hears of content given to AppendLasting as it is coded.
    Lzma2BlockWriter(size_t length, Lzma2OutputSink emit, uint32_t dictionaryLimit = 0,
                     Lzma2Content content = Lzma2Content::General, Lzma2InputRelease release = {});
    // Waits for the chunks at work; a block left unfinished is incomplete.
    ~Lzma2BlockWriter();

    // Copies the bytes in; full chunks are coded.
    [[nodiscard]] bool Append(const uint8_t *data, size_t length);
    // The same for bytes that stay where they are, unchanged, until Finish() returns: the chunks
    // that lie whole among them are coded in place instead of copied.
    [[nodiscard]] bool AppendLasting(const uint8_t *data, size_t length);
    // Codes the rest and ends the block. False after any failure, and unless the content given
    // was exactly the declared length.
    [[nodiscard]] bool Finish();

private:
    struct Job;

    bool append(const uint8_t *data, size_t length, bool lasting);
    bool start();
    size_t chunkLength() const;
    bool submit(const uint8_t *data, size_t length, std::unique_ptr<uint8_t[]> owned);
    bool retireOldest();

    std::unique_ptr<Lzma2BlockLayout> layout_;
    Lzma2OutputSink emit_;
    Lzma2InputRelease release_;
    unsigned threads_ = 1;
    bool started_ = false;
    bool failed_ = false;
    uint64_t chunk_ = 0; // the one being filled
    size_t given_ = 0;   // content bytes so far
    std::unique_ptr<uint8_t[]> filling_;
    std::deque<std::unique_ptr<Job>> working_; // submitted, oldest first, not yet emitted
};

} // namespace mvpatch
