// Open-addressing hash tables for the synthesis core's registries. The tables
// store item pointers only and own none of the items; every item carries its
// key and a precomputed hash, so a probe compares hashes first and keys only
// on a hash match. A table is never more than half full, so every probe ends
// at an empty slot.
#pragma once

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "synth/common/QX_Str.h"

// The ordinary heap, for tables that live outside the real-time pool. Offers
// the same two calls as AllocPool so either can back a table.
struct Malloc {
    void* Alloc(size_t inSize) { return std::malloc(inSize); }
    void Free(void* inPtr) { std::free(inPtr); }
};

inline Malloc gMalloc;

inline constexpr const char* kQXHashTableAllocFailed =
    "FAILURE IN SERVER: HashTable allocation failed: out of memory!\n";

// Where a named item keeps its name words and hash. The registries' records
// spell the name field differently (definitions keep it in their NodeDef
// header); a record of another shape can specialise this.
template <class T>
struct QX_HashKeyOf {
    static const int32* Name(const T* inItem) {
        if constexpr (requires { inItem->mName[0]; })
            return reinterpret_cast<const int32*>(&inItem->mName[0]);
        else if constexpr (requires { inItem->mNodeDef.mName[0]; })
            return reinterpret_cast<const int32*>(&inItem->mNodeDef.mName[0]);
        else if constexpr (requires { inItem->mUnitDefName[0]; })
            return reinterpret_cast<const int32*>(&inItem->mUnitDefName[0]);
        else if constexpr (requires { inItem->mCmdName[0]; })
            return reinterpret_cast<const int32*>(&inItem->mCmdName[0]);
        else if constexpr (requires { inItem->mBufGenName[0]; })
            return reinterpret_cast<const int32*>(&inItem->mBufGenName[0]);
        else
            static_assert(sizeof(T) == 0, "named table item has no name words");
    }

    static int32 HashOf(const T* inItem) {
        if constexpr (requires { inItem->mHash; })
            return inItem->mHash;
        else if constexpr (requires { inItem->mNodeDef.mHash; })
            return inItem->mNodeDef.mHash;
        else
            static_assert(sizeof(T) == 0, "named table item has no hash");
    }
};

namespace qx_hash_detail {

template <class T>
struct NameKey {
    typedef const int32* KeyType;
    static KeyType ItemKey(const T* inItem) { return QX_HashKeyOf<T>::Name(inItem); }
    static int32 ItemHash(const T* inItem) { return QX_HashKeyOf<T>::HashOf(inItem); }
    static bool Matches(const T* inItem, KeyType inKey) { return str4eq(ItemKey(inItem), inKey); }
};

template <class T>
struct IDKey {
    typedef int32 KeyType;
    static KeyType ItemKey(const T* inItem) { return inItem->mID; }
    static int32 ItemHash(const T* inItem) { return inItem->mHash; }
    static bool Matches(const T* inItem, KeyType inKey) { return inItem->mID == inKey; }
};

// Slot counts stay within i32 and well inside a 32-bit address space.
constexpr int64_t kMaxTableSize = int64_t(1) << 28;

// Shared body of both table kinds; Key says how an item is identified.
template <class T, class Allocator, class Key>
class Table {
public:
    typedef typename Key::KeyType KeyType;

    Allocator* mPool;
    int32 mNumItems;
    int32 mMaxItems;   // at most half of mTableSize
    int32 mTableSize;  // a power of two
    int32 mHashMask;   // mTableSize - 1
    T** mItems;        // null = empty slot
    bool mCanResize;

    Table(Allocator* inPool, int32 inMaxItems, bool inCanResize)
        : mPool(inPool), mNumItems(0), mMaxItems(0), mTableSize(0), mHashMask(0),
          mItems(nullptr), mCanResize(inCanResize) {
        int64_t maxItems = inMaxItems > 0 ? inMaxItems : 0;
        // A size that is not a power of two would leave slots the mask can
        // never reach and let probes run forever, so round the slot count up
        // while keeping the requested item limit.
        int64_t size = 2;
        while (size < 2 * maxItems && size <= kMaxTableSize)
            size <<= 1;
        if (size > kMaxTableSize)
            throw std::runtime_error(kQXHashTableAllocFailed);
        mItems = AllocSlots(size);
        mTableSize = static_cast<int32>(size);
        mHashMask = mTableSize - 1;
        mMaxItems = static_cast<int32>(maxItems);
    }

    ~Table() {
        if (mItems)
            mPool->Free(mItems);
    }

    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // True when the item is stored (also when it already was); false when the
    // table is full and cannot grow, or another item holds the same key.
    bool Add(T* inItem) {
        if (mNumItems >= mMaxItems) {
            if (!mCanResize)
                return false;
            Resize();
        }
        int32 index = IndexFor(Key::ItemHash(inItem), Key::ItemKey(inItem));
        T* found = mItems[index];
        if (found)
            return found == inItem;
        mItems[index] = inItem;
        ++mNumItems;
        return true;
    }

    // Takes out this very item; another item with the same key stays.
    bool Remove(T* inItem) {
        int32 index = IndexFor(Key::ItemHash(inItem), Key::ItemKey(inItem));
        if (mItems[index] != inItem)
            return false;
        mItems[index] = nullptr;

        // Backward shift: pull each later item of the cluster back to where a
        // lookup of it would now stop, so no chain is broken by the hole.
        for (int32 j = (index + 1) & mHashMask; mItems[j]; j = (j + 1) & mHashMask) {
            T* item = mItems[j];
            int32 k = Key::ItemHash(item) & mHashMask;
            while (mItems[k] && mItems[k] != item)
                k = (k + 1) & mHashMask;
            if (k != j) {
                mItems[k] = item;
                mItems[j] = nullptr;
            }
        }
        --mNumItems;
        return true;
    }

    void MakeEmpty() {
        std::memset(static_cast<void*>(mItems), 0, sizeof(T*) * static_cast<size_t>(mTableSize));
        mNumItems = 0;
    }

protected:
    T* Find(int32 inHash, KeyType inKey) const { return mItems[IndexFor(inHash, inKey)]; }

private:
    int32 IndexFor(int32 inHash, KeyType inKey) const {
        int32 index = inHash & mHashMask;
        for (;;) {
            T* item = mItems[index];
            if (!item || (Key::ItemHash(item) == inHash && Key::Matches(item, inKey)))
                return index;
            index = (index + 1) & mHashMask;
        }
    }

    T** AllocSlots(int64_t inCount) {
        size_t bytes = sizeof(T*) * static_cast<size_t>(inCount);
        void* slots = mPool->Alloc(bytes);
        if (!slots)
            throw std::runtime_error(kQXHashTableAllocFailed);
        std::memset(slots, 0, bytes);
        return static_cast<T**>(slots);
    }

    // Doubles the slot array (32 slots at least) and re-adds every item in
    // slot order. The table is left as it was when the new array cannot be had.
    void Resize() {
        int64_t size = int64_t(mTableSize) * 2;
        if (size <= 30)
            size = 32;
        if (size > kMaxTableSize)
            throw std::runtime_error(kQXHashTableAllocFailed);
        T** newItems = AllocSlots(size);
        T** oldItems = mItems;
        int32 oldSize = mTableSize;

        mItems = newItems;
        mTableSize = static_cast<int32>(size);
        mMaxItems = mTableSize >> 1;
        mHashMask = mTableSize - 1;
        mNumItems = 0;
        for (int32 i = 0; i < oldSize; ++i) {
            T* item = oldItems[i];
            if (item) {
                mItems[IndexFor(Key::ItemHash(item), Key::ItemKey(item))] = item;
                ++mNumItems;
            }
        }
        mPool->Free(oldItems);
    }
};

} // namespace qx_hash_detail

// Items keyed by name words: the item's name words and its mHash (the name
// hash of those words).
template <class T, class Allocator>
class HashTable : public qx_hash_detail::Table<T, Allocator, qx_hash_detail::NameKey<T>> {
    typedef qx_hash_detail::Table<T, Allocator, qx_hash_detail::NameKey<T>> Base;

public:
    HashTable(Allocator* inPool, int32 inMaxItems, bool inCanResize)
        : Base(inPool, inMaxItems, inCanResize) {}

    T* Get(const int32* inKey) const { return this->Find(Hash(inKey), inKey); }
    // For callers that already hold the name's hash.
    T* Get(int32 inHash, const int32* inKey) const { return this->Find(inHash, inKey); }
};

// Items keyed by an integer id: mID and mHash (the integer hash of mID).
template <class T, class Allocator>
class IntHashTable : public qx_hash_detail::Table<T, Allocator, qx_hash_detail::IDKey<T>> {
    typedef qx_hash_detail::Table<T, Allocator, qx_hash_detail::IDKey<T>> Base;

public:
    IntHashTable(Allocator* inPool, int32 inMaxItems, bool inCanResize)
        : Base(inPool, inMaxItems, inCanResize) {}

    T* Get(int32 inID) const { return this->Find(Hash(inID), inID); }
};
