// Declares LabelMap, the labels of one kind keyed by RVA: hashed lookup, iteration in ascending RVA order.
#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace mvpatch {

// A target address. Indexes are -1 until assigned.
struct Label {
    uint32_t rva = 0;
    int32_t index = -1;
    int32_t count = 0;
};

// Holds each label at a fixed address for the map's lifetime (instructions point at them). The
// disassemblers look labels up once per reference, so lookup is a hash; iteration, which comes
// after, sorts once. Entries read like a std::map's: first is the RVA, second the label.
class LabelMap : private boost::noncopyable
{
public:
    using Entry = std::pair<const uint32_t, Label>;

    template <typename Value, typename Slot> class Iterator
    {
    public:
        explicit Iterator(Slot *slot) : slot_(slot) {}
        Value &operator*() const { return *slot_->entry; }
        Value *operator->() const { return slot_->entry; }
        Iterator &operator++()
        {
            ++slot_;
            return *this;
        }
        bool operator==(const Iterator &other) const { return slot_ == other.slot_; }
        bool operator!=(const Iterator &other) const { return slot_ != other.slot_; }

    private:
        Slot *slot_;
    };
    struct OrderSlot {
        uint32_t rva;
        uint32_t made; // the entry's place in the blocks
        Entry *entry;
    };
    using iterator = Iterator<Entry, OrderSlot>;
    using const_iterator = Iterator<const Entry, const OrderSlot>;

    LabelMap();
    ~LabelMap();

    // The label of rva, made with index -1 and count 0 if new; null when memory runs out.
    Label *FindOrMake(uint32_t rva);
    // Null when rva has no label.
    Label *Find(uint32_t rva) const;
    // Drops every entry for which drop(entry) holds. Allocates nothing.
    template <typename Predicate> void EraseIf(Predicate drop)
    {
        sorted();
        size_t kept = 0;
        for (const OrderSlot &slot : order_) {
            if (!drop(static_cast<const Entry &>(*slot.entry)))
                order_[kept++] = slot;
        }
        if (kept != order_.size()) {
            order_.resize(kept);
            refill();
        }
    }

    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    size_t count(uint32_t rva) const { return Find(rva) ? 1 : 0; }
    // Throws std::out_of_range when rva has no label, like std::map::at.
    Label &at(uint32_t rva);
    const Label &at(uint32_t rva) const;

    iterator begin() { return iterator(sorted()); }
    iterator end() { return iterator(order_.data() + order_.size()); }
    const_iterator begin() const { return const_iterator(sorted()); }
    const_iterator end() const { return const_iterator(order_.data() + order_.size()); }

private:
    static constexpr size_t kBlockBits = 10;
    struct Block {
        alignas(Entry) unsigned char bytes[sizeof(Entry) << kBlockBits];
    };
    // Eight bytes, so that more of the table stays in cache.
    struct HashSlot {
        uint32_t rva;
        uint32_t madePlusOne; // 0 (all bytes zero) when free
    };

    OrderSlot *sorted() const;
    void sortByRva() const;
    Entry *entryAt(size_t made) const
    {
        return reinterpret_cast<Entry *>(blocks_[made >> kBlockBits]->bytes) + (made & ((size_t(1) << kBlockBits) - 1));
    }
    size_t firstProbe(uint32_t rva) const;
    // Refills the hash from order_ at its present size.
    void refill();
    // Inserts every entry of order_ into the empty hash.
    void insertAll();

    // Entries live in blocks that never move.
    std::vector<std::unique_ptr<Block>> blocks_;
    size_t made_ = 0;
    // One slot per live entry, sorted by RVA only when iterated.
    mutable std::vector<OrderSlot> order_;
    mutable bool sorted_ = true;
    struct FreeHash {
        void operator()(HashSlot *hash) const { std::free(hash); }
    };
    // Open addressing with linear probing, at most half full; its size is a power of two.
    std::unique_ptr<HashSlot[], FreeHash> hash_;
    size_t hashSize_ = 0;
    unsigned hashBits_ = 0;
};

} // namespace mvpatch
