// Defines Lzma2BlockWriter: chunks filled from pieces, coded on up to two threads, emitted in order.
#include "lzma2blockwriter.h"

#include "log.h"
#include "lzma2chunkcoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace mvpatch {

// One chunk at work: coded on its own thread (or on the caller's when none could start), read by
// the caller only after the thread has ended.
struct Lzma2BlockWriter::Job {
    // Points at the chunk's content: the caller's bytes for AppendLasting, the owned buffer for
    // copied content, or null for the empty block's lone end-marker chunk.
    const uint8_t *data = nullptr;
    size_t length = 0;
    bool last = false;
    std::unique_ptr<uint8_t[]> owned; // the copied content, when it is not the caller's
    Lzma2InputRelease release;
    // The chunk's coded bytes, which retireOldest hands to emit only after the thread is joined.
    WriteStream out;
    std::thread thread;
    bool ok = false;
};

// Every failure here only sets failed_, which the first Append or Finish reports through start().
// threads_ is clipped to the chunk count, so a one-chunk block is always coded on the caller's
// thread.
Lzma2BlockWriter::Lzma2BlockWriter(size_t length, Lzma2OutputSink emit, uint32_t dictionaryLimit, Lzma2Content content,
                                   Lzma2InputRelease release)
    : layout_(new (std::nothrow) Lzma2BlockLayout), emit_(std::move(emit)), release_(std::move(release))
{
    // The header carries the length in 32 bits.
    if (uint64_t(length) > UINT32_MAX) {
        Log("LZMA2 block of " + std::to_string(length) + " bytes too large", LogLevel_ERROR);
        failed_ = true;
        return;
    }
    failed_ = !layout_ || !LayOutLzma2Block(length, dictionaryLimit, content, layout_.get());
    if (!failed_)
        threads_ = unsigned(std::min<uint64_t>(std::max(1u, Lzma2WriterThreads()), layout_->chunkCount));
}

// Joins threads still coding: each one refers to its Job and to layout_'s options, and both are
// freed with the writer. Their output is never emitted.
Lzma2BlockWriter::~Lzma2BlockWriter()
{
    for (const std::unique_ptr<Job> &job : working_) {
        if (job->thread.joinable())
            job->thread.join();
    }
}

bool Lzma2BlockWriter::Append(const uint8_t *data, size_t length)
{
    return append(data, length, false);
}

bool Lzma2BlockWriter::AppendLasting(const uint8_t *data, size_t length)
{
    return append(data, length, true);
}

bool Lzma2BlockWriter::Finish()
{
    // start() runs here too, so a block with no Append still gets its header.
    if (!start())
        return false;
    if (given_ != layout_->length) {
        Log("LZMA2 block ended after " + std::to_string(given_) + " of its " + std::to_string(layout_->length) +
                " bytes",
            LogLevel_ERROR);
        failed_ = true;
        return false;
    }
    // Only an empty block has a chunk left here: the end marker alone.
    while (chunk_ < layout_->chunkCount) {
        if (!submit(nullptr, 0, nullptr))
            return false;
    }
    // Retiring oldest first keeps emit seeing chunks in block order.
    while (!working_.empty()) {
        if (!retireOldest())
            return false;
    }
    return true;
}

bool Lzma2BlockWriter::start()
{
    // Only the first call writes the header: the properties byte, then the length as a varint32.
    // Later calls just report failed_.
    if (failed_ || started_)
        return !failed_;
    started_ = true;
    WriteStream header;
    failed_ = !header.Write(&layout_->properties, 1) || !header.WriteSizeVarint32(layout_->length) ||
              !emit_(header.Buffer(), header.Length());
    return !failed_;
}

size_t Lzma2BlockWriter::chunkLength() const
{
    // Chunk starts are length * chunk / chunkCount. With length 10 and 3 chunks, the starts are 0,
    // 3, 6 and 10, so the chunks hold 3, 3 and 4 bytes.
    return layout_->chunkStart(chunk_ + 1) - layout_->chunkStart(chunk_);
}

bool Lzma2BlockWriter::append(const uint8_t *data, size_t length, bool lasting)
{
    if (!start())
        return false;
    // Comparing against the remainder keeps given_ + length from overflowing, so given_ never
    // passes the declared length.
    if (length > layout_->length - given_) {
        Log("LZMA2 block given " + std::to_string(given_ + length) + " bytes, declared " +
                std::to_string(layout_->length),
            LogLevel_ERROR);
        failed_ = true;
        return false;
    }
    while (length > 0) {
        const size_t whole = chunkLength();
        // given_ always lies inside chunk_, so this counts the bytes of the current chunk already
        // buffered.
        const size_t filled = given_ - layout_->chunkStart(chunk_);
        const size_t step = std::min(whole - filled, length);
        // Only a chunk that starts at a boundary and lies wholly in lasting bytes is coded in
        // place. With chunks of 3, 3 and 4, Append(1) and then AppendLasting(9) copies 2 bytes to
        // finish chunk 0, and codes chunks 1 and 2 in place.
        if (lasting && filled == 0 && step == whole) {
            given_ += step;
            if (!submit(data, step, nullptr))
                return false;
        } else {
            if (!filling_) {
                filling_.reset(new (std::nothrow) uint8_t[whole]);
                if (!filling_) {
                    Log("Could not allocate a chunk of " + std::to_string(whole) + " bytes", LogLevel_ERROR);
                    failed_ = true;
                    return false;
                }
            }
            uint8_t *const buffer = filling_.get();
            std::memcpy(buffer + filled, data, step);
            given_ += step;
            // A full chunk's buffer moves into its Job, leaving filling_ empty, so the next chunk
            // allocates a fresh one.
            if (filled + step == whole && !submit(buffer, whole, std::move(filling_)))
                return false;
        }
        data += step;
        length -= step;
    }
    return true;
}

bool Lzma2BlockWriter::submit(const uint8_t *data, size_t length, std::unique_ptr<uint8_t[]> owned)
{
    // chunk_ advances first, so it names the next chunk to fill, and last is set for the final
    // chunk.
    const bool last = ++chunk_ == layout_->chunkCount;
    // No more than threads_ jobs are held. Waiting on the oldest also emits it, in order.
    while (working_.size() >= threads_) {
        if (!retireOldest())
            return false;
    }
    std::unique_ptr<Job> job(new (std::nothrow) Job);
    if (!job) {
        failed_ = true;
        return false;
    }
    Job &work = *job;
    work.data = data;
    work.length = length;
    work.last = last;
    // Copied content is the writer's own; the caller hears only of its own bytes.
    if (!owned)
        work.release = release_;
    work.owned = std::move(owned);
    try {
        // A thread starts only once working_ owns its Job, so the destructor can always join it.
        working_.push_back(std::move(job));
    } catch (const std::bad_alloc &) {
        failed_ = true;
        return false;
    }
    const lzma_options_lzma &options = layout_->options;
    const auto code = [&options, &work] {
        work.ok = CodeLzma2Chunk(options, work.data, work.length, work.last, work.release, &work.out);
    };
    if (threads_ > 1) {
        try {
            work.thread = std::thread(code);
            return true;
        } catch (const std::system_error &) {
            // No thread to spare: coded here, which gives the same bytes.
        }
    }
    // The job is done once code() returns here. Draining working_ emits it after every earlier
    // job, in order.
    code();
    while (!working_.empty()) {
        if (!retireOldest())
            return false;
    }
    return true;
}

bool Lzma2BlockWriter::retireOldest()
{
    const std::unique_ptr<Job> job = std::move(working_.front());
    working_.pop_front();
    if (job->thread.joinable())
        job->thread.join();
    // After one failure the writer stays failed: every later call sees failed_.
    failed_ = !job->ok || !emit_(job->out.Buffer(), job->out.Length());
    return !failed_;
}

} // namespace mvpatch
