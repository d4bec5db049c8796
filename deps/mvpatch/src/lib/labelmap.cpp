// Defines LabelMap: block storage, the RVA hash and the sorted order.
#include "labelmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace mvpatch {

namespace {

constexpr unsigned kFirstHashBits = 10;

// Below this many labels a comparison sort is as quick as the counting passes' set-up.
constexpr size_t kCountingSortMinimum = 4096;
constexpr unsigned kDigitBits = 16;

} // namespace

LabelMap::LabelMap() = default;

LabelMap::~LabelMap() = default;

size_t LabelMap::firstProbe(uint32_t rva) const
{
    // Fibonacci hashing: the top bits of the product mix every bit of the RVA.
    return static_cast<size_t>((rva * 0x9E3779B1u) >> (32 - hashBits_));
}

Label *LabelMap::Find(uint32_t rva) const
{
    if (hashSize_ == 0)
        return nullptr;
    const size_t mask = hashSize_ - 1;
    for (size_t slot = firstProbe(rva); hash_[slot].madePlusOne != 0; slot = (slot + 1) & mask) {
        if (hash_[slot].rva == rva)
            return &entryAt(hash_[slot].madePlusOne - 1)->second;
    }
    return nullptr;
}

Label *LabelMap::FindOrMake(uint32_t rva)
{
    if (Label *label = Find(rva))
        return label;
    try {
        if ((order_.size() + 1) * 2 > hashSize_) {
            const unsigned bits = hashSize_ == 0 ? kFirstHashBits : hashBits_ + 1;
            // calloc hands out zeroed pages, all free slots, without a pass to clear them.
            HashSlot *grown =
                bits > 31 ? nullptr : static_cast<HashSlot *>(std::calloc(size_t(1) << bits, sizeof(HashSlot)));
            if (!grown)
                return nullptr;
            hash_.reset(grown);
            hashSize_ = size_t(1) << bits;
            hashBits_ = bits;
            insertAll();
        }
        if (made_ == 0xFFFFFFFF)
            return nullptr;
        if (made_ == blocks_.size() << kBlockBits)
            blocks_.push_back(std::make_unique<Block>());
        if (order_.size() == order_.capacity())
            order_.reserve(std::max<size_t>(size_t(1) << kFirstHashBits, 2 * order_.capacity()));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    Entry *entry = new (entryAt(made_)) Entry(rva, Label());
    const uint32_t made = static_cast<uint32_t>(made_++);
    if (!order_.empty() && order_.back().rva > rva)
        sorted_ = false;
    order_.push_back(OrderSlot{rva, made, entry});
    const size_t mask = hashSize_ - 1;
    size_t slot = firstProbe(rva);
    while (hash_[slot].madePlusOne != 0)
        slot = (slot + 1) & mask;
    hash_[slot] = HashSlot{rva, made + 1};
    return &entry->second;
}

void LabelMap::refill()
{
    if (hashSize_ != 0)
        std::memset(static_cast<void *>(hash_.get()), 0, hashSize_ * sizeof(HashSlot));
    insertAll();
}

void LabelMap::insertAll()
{
    const size_t mask = hashSize_ - 1;
    for (const OrderSlot &entry : order_) {
        size_t slot = firstProbe(entry.rva);
        while (hash_[slot].madePlusOne != 0)
            slot = (slot + 1) & mask;
        hash_[slot] = HashSlot{entry.rva, entry.made + 1};
    }
}

// RVAs are distinct 32-bit keys: two counting passes over 16 bits each take a fraction of a
// comparison sort's time on the hundreds of thousands of labels of a large library.
void LabelMap::sortByRva() const
{
    const size_t count = order_.size();
    std::unique_ptr<OrderSlot[]> spare;
    std::unique_ptr<uint32_t[]> starts;
    if (count >= kCountingSortMinimum) {
        spare.reset(new (std::nothrow) OrderSlot[count]);
        starts.reset(new (std::nothrow) uint32_t[size_t(1) << kDigitBits]);
    }
    if (!spare || !starts) {
        std::sort(order_.begin(), order_.end(), [](const OrderSlot &a, const OrderSlot &b) { return a.rva < b.rva; });
        return;
    }
    OrderSlot *from = order_.data(), *to = spare.get();
    for (unsigned shift = 0; shift < 32; shift += kDigitBits) {
        const auto digit = [shift](const OrderSlot &slot) { return (slot.rva >> shift) & ((1u << kDigitBits) - 1); };
        std::fill(starts.get(), starts.get() + (size_t(1) << kDigitBits), 0u);
        for (size_t i = 0; i < count; ++i)
            ++starts[digit(from[i])];
        uint32_t start = 0;
        for (size_t d = 0; d < (size_t(1) << kDigitBits); ++d) {
            const uint32_t n = starts[d];
            starts[d] = start;
            start += n;
        }
        for (size_t i = 0; i < count; ++i)
            to[starts[digit(from[i])]++] = from[i];
        std::swap(from, to);
    }
    // An even number of passes ends in order_ itself.
    static_assert((32 / kDigitBits) % 2 == 0, "the last pass writes order_");
}

LabelMap::OrderSlot *LabelMap::sorted() const
{
    if (!sorted_) {
        sortByRva();
        sorted_ = true;
    }
    return order_.data();
}

Label &LabelMap::at(uint32_t rva)
{
    Label *label = Find(rva);
    if (!label)
        throw std::out_of_range("LabelMap::at");
    return *label;
}

const Label &LabelMap::at(uint32_t rva) const
{
    return const_cast<LabelMap *>(this)->at(rva);
}

} // namespace mvpatch
