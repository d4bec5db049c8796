// Declares NoThrowArray, a growable array of plain values whose allocation failure is a state, not an exception.
#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdlib>
#include <type_traits>

namespace mvpatch {

// Grows from an initial capacity by doubling. Once an allocation fails the array is emptied and
// every later append or reservation fails, like a failed WriteStream.
template <typename T, size_t InitialCapacity> class NoThrowArray : private boost::noncopyable
{
    static_assert(std::is_trivially_copyable<T>::value, "elements are moved by realloc");

public:
    NoThrowArray() = default;
    ~NoThrowArray() { std::free(data_); }

    [[nodiscard]] bool push_back(const T &value)
    {
        if (size_ == capacity_ && !grow(size_ + 1))
            return false;
        data_[size_++] = value;
        return true;
    }
    // Makes room for count elements in total.
    [[nodiscard]] bool reserve(size_t count) { return !failed_ && (count <= capacity_ || grow(count)); }
    // Grows the array to count elements, new ones set to fill.
    [[nodiscard]] bool resize(size_t count, const T &fill)
    {
        if (!reserve(count))
            return false;
        for (size_t i = size_; i < count; ++i)
            data_[i] = fill;
        size_ = count;
        return true;
    }
    void clear()
    {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
        failed_ = false;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool failed() const { return failed_; }
    T &operator[](size_t i) { return data_[i]; }
    const T &operator[](size_t i) const { return data_[i]; }
    T *begin() { return data_; }
    T *end() { return data_ + size_; }
    const T *begin() const { return data_; }
    const T *end() const { return data_ + size_; }
    T &back() { return data_[size_ - 1]; }

private:
    bool grow(size_t needed)
    {
        if (failed_)
            return false;
        size_t capacity = capacity_ == 0 ? InitialCapacity : capacity_;
        while (capacity < needed) {
            if (capacity > (~size_t(0) / sizeof(T)) / 2)
                return fail();
            capacity *= 2;
        }
        // realloc remaps large arrays instead of copying them into freshly faulted pages.
        T *fresh = static_cast<T *>(std::realloc(data_, capacity * sizeof(T)));
        if (!fresh)
            return fail();
        data_ = fresh;
        capacity_ = capacity;
        return true;
    }
    bool fail()
    {
        clear();
        failed_ = true;
        return false;
    }

    T *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
};

} // namespace mvpatch
