/*
 * Checks two linear-probing tables of item pointers, one keyed by name words and one by integer
 * ID. Records carry a hash computed before they are added, and the slot checks derive the home
 * slot from it. Storage comes from a counting allocator, from malloc or from a real-time pool, so
 * tests can see blocks returned or make an allocation fail. Besides return values, several tests
 * read the slot array itself, because a misplaced item may harm only a later lookup. Two random
 * tests share one loop that compares a table with a std::set.
 */
#include "synth/common/QX_HashTable.h"

#include "synth/common/AllocPool.h"
#include "QX_Node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qx_hash_table_test {

namespace {

// The hash is computed from the finished words, so the copy must come first. Objects built from
// equal strings have equal keys but different addresses, which the duplicate tests rely on.
struct Named {
    int32 mName[kQXNameLen];
    int32 mHash;
    explicit Named(const std::string& s) {
        std::memset(mName, 0, sizeof mName);
        str4cpy(mName, s.c_str());
        mHash = Hash(mName);
    }
};

struct Ided {
    int32 mID;
    int32 mHash;
    explicit Ided(int32 id) : mID(id), mHash(Hash(id)) {}
};

// Counts live blocks and can be told to refuse, like a full fixed pool.
struct CountingAlloc {
    int live = 0;
    bool fail = false;
    // A refusal returns null before live is raised. Free ignores the fail flag, so a table can
    // still give back its array while allocation is refused.
    void* Alloc(size_t n) {
        if (fail)
            return nullptr;
        ++live;
        return std::malloc(n);
    }
    void Free(void* p) {
        if (p)
            --live;
        std::free(p);
    }
};

typedef HashTable<Named, CountingAlloc> NamedTable;

// Names whose home slot, under the given mask, is the wanted one.
std::vector<std::string> NamesWithHome(int32 mask, int32 home, size_t count, const char* prefix) {
    // Candidates are tried in a fixed order, prefix0, prefix1 and so on, so a call with a larger
    // count returns the same names as a smaller one, followed by new ones.
    std::vector<std::string> out;
    for (int i = 0; out.size() < count; ++i) {
        std::string s = prefix + std::to_string(i);
        int32 w[kQXNameLen];
        str4cpy(w, s.c_str());
        if ((Hash(w) & mask) == home)
            out.push_back(s);
    }
    return out;
}

int32 SlotOf(const auto& table, const void* item) {
    // Compares addresses and ignores the hash, so it finds an item even where a lookup could not
    // reach it.
    for (int32 i = 0; i < table.mTableSize; ++i)
        if (table.mItems[i] == item)
            return i;
    return -1;
}

// Every stored item must be reachable from its home slot without crossing an
// empty slot, or a lookup would miss it.
template <class Table>
void ExpectChainsIntact(const Table& t) {
    int32 stored = 0;
    for (int32 j = 0; j < t.mTableSize; ++j) {
        auto* item = t.mItems[j];
        if (!item)
            continue;
        ++stored;
        // Walks the probe path from the home slot up to j, wrapping through the mask. With mask 7,
        // home 6 and an item in slot 1, it checks slots 6, 7 and 0. An item in its home slot needs
        // no check.
        for (int32 k = item->mHash & t.mHashMask; k != j; k = (k + 1) & t.mHashMask)
            ASSERT_NE(t.mItems[k], nullptr) << "slot " << j << " cut off from its home";
    }
    EXPECT_EQ(stored, t.mNumItems);
}

TEST(HashTable, AddGetRemoveKeepTheFirstOfAName) {
    CountingAlloc pool;
    NamedTable t(&pool, 8, false);
    Named a("osc"), twin("osc"), b("filter");

    EXPECT_TRUE(t.Add(&a));
    EXPECT_TRUE(t.Add(&b));
    EXPECT_FALSE(t.Add(&twin));  // another item with a registered name
    EXPECT_TRUE(t.Add(&a));      // the very same item again
    EXPECT_EQ(t.mNumItems, 2);
    // The key is twin's copy of the words, yet a must come back, so the match depends on the
    // name's content and not on its address.
    EXPECT_EQ(t.Get(twin.mName), &a);
    EXPECT_EQ(t.Get(b.mHash, b.mName), &b);

    Named missing("nothing");
    EXPECT_EQ(t.Get(missing.mName), nullptr);

    EXPECT_FALSE(t.Remove(&twin));  // same key, but not the stored item
    EXPECT_EQ(t.Get(a.mName), &a);
    EXPECT_TRUE(t.Remove(&a));
    EXPECT_FALSE(t.Remove(&a));
    EXPECT_EQ(t.Get(a.mName), nullptr);
    EXPECT_EQ(t.mNumItems, 1);
}

// A limit of 4 gives 8 slots, so the fifth add is refused by the item count while half the slots
// are still empty. Removing one item is then enough to let the refused one in.
TEST(HashTable, FullFixedTableRefusesAdd) {
    CountingAlloc pool;
    NamedTable t(&pool, 4, false);
    // The table stores plain pointers, so the items are allocated one by one; values inside a
    // growing vector would move and leave the slots dangling.
    std::vector<std::unique_ptr<Named>> items;
    for (int i = 0; i < 5; ++i)
        items.push_back(std::make_unique<Named>("n" + std::to_string(i)));

    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(t.Add(items[i].get()));
    EXPECT_FALSE(t.Add(items[4].get()));
    EXPECT_EQ(t.mNumItems, 4);
    EXPECT_EQ(t.mTableSize, 8);
    EXPECT_EQ(t.Get(items[4]->mName), nullptr);

    EXPECT_TRUE(t.Remove(items[0].get()));
    EXPECT_TRUE(t.Add(items[4].get()));
    EXPECT_EQ(t.Get(items[4]->mName), items[4].get());
}

TEST(HashTable, FullResizableTableDoubles) {
    struct Case {
        int32 maxItems;
        int32 slotsBefore;
        int32 slotsAfter;
    };
    // In these rows the new size is the larger of 32 and twice the old one: 2 and 8 slots both
    // become 32, 32 become 64, and 128 become 256.
    const Case cases[] = {{1, 2, 32}, {4, 8, 32}, {16, 32, 64}, {64, 128, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxItems);
        CountingAlloc pool;
        {
            NamedTable t(&pool, c.maxItems, true);
            EXPECT_EQ(t.mTableSize, c.slotsBefore);
            std::vector<std::unique_ptr<Named>> items;
            // Runs one past the limit. With maxItems 4, adds 0 to 3 keep 8 slots and add 4 brings
            // 32: the table grows on the add that exceeds the limit, not on the one that reaches
            // it.
            for (int32 i = 0; i <= c.maxItems; ++i) {
                items.push_back(std::make_unique<Named>("item" + std::to_string(i)));
                ASSERT_TRUE(t.Add(items.back().get()));
                EXPECT_EQ(t.mTableSize, i < c.maxItems ? c.slotsBefore : c.slotsAfter);
            }
            EXPECT_EQ(t.mMaxItems, c.slotsAfter / 2);
            EXPECT_EQ(t.mHashMask, c.slotsAfter - 1);
            EXPECT_EQ(t.mNumItems, c.maxItems + 1);
            for (auto& item : items)
                EXPECT_EQ(t.Get(item->mName), item.get());
            ExpectChainsIntact(t);
            EXPECT_EQ(pool.live, 1);  // the old slot array went back
        }
        EXPECT_EQ(pool.live, 0);
    }
}

TEST(HashTable, RemoveShiftsTheRestOfTheChainBack) {
    // Items by home slot offset from a base slot, which one to remove, and
    // where the others must end up. An item already at its home must stay:
    // moving it in front of its home would hide it.
    struct Case {
        std::vector<int32> homes;
        size_t removed;
        std::vector<int32> slotsAfter;  // remaining items, insertion order
    };
    // First row with base 2: homes 2, 2, 2, 3 fill slots 2 to 5. Removing the item in slot 3 moves
    // the third item from 4 to 3 and the fourth, whose home is 3, from 5 to 4, leaving offsets 0,
    // 1, 2. In the last row the items with home 3 lie in slots 3 and 4; neither may move to slot
    // 2, since a lookup starting at 3 would pass it by.
    const Case cases[] = {
        {{0, 0, 0, 1}, 1, {0, 1, 2}},  // middle of a chain, item of a later home follows
        {{0, 0, 0, 1}, 0, {0, 1, 2}},  // head of the chain
        {{0, 0, 0, 1}, 3, {0, 1, 2}},  // tail
        {{0, 0, 2}, 0, {0, 2}},        // next item sits at its own home
        {{0, 1, 1}, 0, {1, 2}},        // nothing of the cluster belongs to the hole
    };
    const int32 mask = 7;
    for (int32 base : {2, 6}) {  // 6 makes the chains wrap past the last slot
        for (const Case& c : cases) {
            SCOPED_TRACE("base " + std::to_string(base) + " removed " + std::to_string(c.removed));
            CountingAlloc pool;
            NamedTable t(&pool, 4, false);
            std::vector<std::unique_ptr<Named>> items;
            std::vector<int32> used(8, 0);
            for (int32 h : c.homes) {
                int32 home = (base + h) & mask;
                // Asks for one name more than this home has used and takes the last, so a repeated
                // home gets a fresh name. A reused name would be a duplicate, which Add refuses.
                std::string name = NamesWithHome(mask, home, used[home] + 1, "k")[used[home]];
                ++used[home];
                items.push_back(std::make_unique<Named>(name));
                ASSERT_TRUE(t.Add(items.back().get()));
            }
            ASSERT_TRUE(t.Remove(items[c.removed].get()));
            EXPECT_EQ(t.Get(items[c.removed]->mName), nullptr);

            size_t k = 0;
            for (size_t i = 0; i < items.size(); ++i) {
                if (i == c.removed)
                    continue;
                EXPECT_EQ(t.Get(items[i]->mName), items[i].get()) << "item " << i;
                EXPECT_EQ(SlotOf(t, items[i].get()), (base + c.slotsAfter[k++]) & mask) << "item " << i;
            }
            EXPECT_EQ(t.mNumItems, static_cast<int32>(items.size() - 1));
            ExpectChainsIntact(t);
        }
    }
}

// Random adds and removes against a set, for either table kind, in a small
// table where clusters form and wrap.
template <class Table, class Item>
void RunAgainstModel(std::vector<std::unique_ptr<Item>>& items, auto get) {
    CountingAlloc pool;
    // Both callers supply 40 items for a limit of 16, so the run can meet a full table as well as
    // hits and misses. The constant seed makes a failing step repeatable.
    Table t(&pool, 16, false);
    std::set<Item*> model;
    std::mt19937 rng(12345);
    for (int step = 0; step < 4000; ++step) {
        Item* item = items[rng() % items.size()].get();
        bool present = model.count(item) != 0;
        if (rng() % 2) {
            // A full table refuses before it looks, even an item it holds.
            bool ok = t.Add(item);
            // Adding an item already held succeeds while there is room, so the model's size alone
            // decides the result. The comparison must come before the insert changes that size.
            EXPECT_EQ(ok, model.size() < 16);
            if (ok)
                model.insert(item);
        } else {
            EXPECT_EQ(t.Remove(item), present);
            model.erase(item);
        }
        ASSERT_EQ(t.mNumItems, static_cast<int32>(model.size()));
        for (auto& it : items)
            ASSERT_EQ(get(t, *it), model.count(it.get()) ? it.get() : nullptr) << "step " << step;
        ExpectChainsIntact(t);
        // A failed assertion in ExpectChainsIntact leaves only that helper, so the loop has to ask
        // for failures itself to stop at the first bad step.
        if (testing::Test::HasFailure())
            return;
    }
}

TEST(HashTable, RandomAddRemoveKeepsEveryItemFindable) {
    std::vector<std::unique_ptr<Named>> items;
    for (int i = 0; i < 40; ++i)
        items.push_back(std::make_unique<Named>("def" + std::to_string(i)));
    RunAgainstModel<NamedTable>(items, [](const NamedTable& t, const Named& n) { return t.Get(n.mName); });
}

TEST(IntHashTable, RandomAddRemoveKeepsEveryItemFindable) {
    typedef IntHashTable<Ided, CountingAlloc> IdTable;
    std::vector<std::unique_ptr<Ided>> items;
    for (int32 id = -8; id < 32; ++id)
        items.push_back(std::make_unique<Ided>(id));
    RunAgainstModel<IdTable>(items, [](const IdTable& t, const Ided& n) { return t.Get(n.mID); });
}

TEST(IntHashTable, KeysById) {
    IntHashTable<Ided, Malloc> t(&gMalloc, 4, false);
    // 0 must work as an ordinary key. The last two share an ID but are distinct objects, so Add
    // and Remove must both refuse again while node is stored.
    Ided root(0), node(1000), again(1000);
    EXPECT_TRUE(t.Add(&root));
    EXPECT_TRUE(t.Add(&node));
    EXPECT_FALSE(t.Add(&again));
    EXPECT_EQ(t.Get(1000), &node);
    EXPECT_EQ(t.Get(0), &root);
    EXPECT_EQ(t.Get(-1), nullptr);
    EXPECT_FALSE(t.Remove(&again));
    EXPECT_TRUE(t.Remove(&node));
    EXPECT_EQ(t.Get(1000), nullptr);
}

TEST(HashTable, MakeEmptyClearsEverySlot) {
    CountingAlloc pool;
    NamedTable t(&pool, 4, false);
    Named a("a"), b("b"), c("c");
    t.Add(&a);
    t.Add(&b);
    t.MakeEmpty();
    EXPECT_EQ(t.mNumItems, 0);
    // A leftover pointer could lie where no probe reaches it, so the slots are read directly.
    for (int32 i = 0; i < t.mTableSize; ++i)
        EXPECT_EQ(t.mItems[i], nullptr);
    EXPECT_EQ(t.Get(a.mName), nullptr);
    EXPECT_TRUE(t.Add(&c));
    EXPECT_TRUE(t.Add(&a));
    EXPECT_EQ(t.Get(a.mName), &a);
}

TEST(HashTable, ItemLimitsThatAreNotPowersOfTwo) {
    // Slot counts stay powers of two so the mask reaches every slot; the
    // requested item limit still holds.
    struct Case {
        int32 maxItems;
        int32 slots;
        int32 accepted;
    };
    // For a limit of 5 the next power of two is 8, and twice that is 16 slots; 1000 leads to 1024
    // and then 2048. Limits of 0 and below still get 2 slots but accept nothing.
    const Case cases[] = {{5, 16, 5}, {1000, 2048, 1000}, {0, 2, 0}, {-3, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxItems);
        CountingAlloc pool;
        NamedTable t(&pool, c.maxItems, false);
        EXPECT_EQ(t.mTableSize, c.slots);
        EXPECT_EQ(t.mHashMask, c.slots - 1);
        std::vector<std::unique_ptr<Named>> items;
        for (int32 i = 0; i <= c.accepted; ++i) {
            items.push_back(std::make_unique<Named>("x" + std::to_string(i)));
            EXPECT_EQ(t.Add(items.back().get()), i < c.accepted) << i;
        }
        for (int32 i = 0; i < c.accepted; ++i)
            ASSERT_EQ(t.Get(items[i]->mName), items[i].get());
        EXPECT_EQ(t.Get(items[c.accepted]->mName), nullptr);
    }
}

TEST(HashTable, StorageFailureThrowsAndLeavesTheTableUsable) {
    const std::string text = "FAILURE IN SERVER: HashTable allocation failed: out of memory!\n";
    CountingAlloc pool;
    pool.fail = true;
    try {
        NamedTable t(&pool, 8, true);
        ADD_FAILURE() << "creation without memory did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
    }

    pool.fail = false;
    NamedTable t(&pool, 2, true);
    Named a("a"), b("b"), c("c");
    ASSERT_TRUE(t.Add(&a));
    ASSERT_TRUE(t.Add(&b));
    pool.fail = true;
    try {
        t.Add(&c);
        ADD_FAILURE() << "doubling without memory did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), text);
    }
    // With 4 slots and a limit of 2, the third add had to grow the table. The old array must still
    // be in place, so new storage has to be obtained before the old is given up.
    EXPECT_EQ(t.mTableSize, 4);
    EXPECT_EQ(t.mNumItems, 2);
    EXPECT_EQ(t.Get(a.mName), &a);
    EXPECT_EQ(t.Get(b.mName), &b);
    EXPECT_EQ(t.Get(c.mName), nullptr);
}

// The registries' records keep their name words under different fields.
struct DefLike {
    struct {
        int32 mName[kQXNodeDefNameLen];
        int32 mHash;
    } mNodeDef;
};
struct UnitDefLike {
    int32 mUnitDefName[kQXNameLen];
    int32 mHash;
};

TEST(HashTable, FindsNamesInEachRecordShape) {
    // 200 characters fill 50 words and need one more for the end, so this name takes 51.
    const std::string longName(200, 'd');
    DefLike def;
    str4cpy(def.mNodeDef.mName, longName.c_str());
    def.mNodeDef.mHash = Hash(def.mNodeDef.mName);
    HashTable<DefLike, Malloc> defs(&gMalloc, 4, false);
    EXPECT_TRUE(defs.Add(&def));
    int32 key[kQXNodeDefNameLen];
    str4cpy(key, longName.c_str());
    EXPECT_EQ(defs.Get(key), &def);

    UnitDefLike unit;
    str4cpy(unit.mUnitDefName, "SinOsc");
    unit.mHash = Hash(unit.mUnitDefName);
    HashTable<UnitDefLike, Malloc> units(&gMalloc, 512, true);
    EXPECT_TRUE(units.Add(&unit));
    int32 k2[kQXNameLen];
    str4cpy(k2, "SinOsc");
    EXPECT_EQ(units.Get(k2), &unit);
    str4cpy(k2, "SinOs");
    EXPECT_EQ(units.Get(k2), nullptr);
}

// The world keeps its node table in the real-time pool.
TEST(IntHashTable, NodesInARealTimePool) {
    AllocPool pool([](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); }, 64 * 1024, 0);
    const size_t freeBefore = pool.TotalFree();
    {
        IntHashTable<Node, AllocPool> nodes(&pool, 1024, false);
        EXPECT_LT(pool.TotalFree(), freeBefore);
        std::vector<Node> store(1025);
        for (int32 i = 0; i < 1025; ++i) {
            // IDs start at -8 and rise by 7, so the last one accepted is 1023 * 7 - 8 = 7153 and
            // the refused one is 7160. The hash is taken from the ID and must be set after it.
            store[i].mID = i * 7 - 8;
            store[i].mHash = Hash(store[i].mID);
            EXPECT_EQ(nodes.Add(&store[i]), i < 1024) << i;
        }
        EXPECT_EQ(nodes.Get(-8), &store[0]);
        EXPECT_EQ(nodes.Get(1023 * 7 - 8), &store[1023]);
        EXPECT_EQ(nodes.Get(1024 * 7 - 8), nullptr);
    }
    EXPECT_EQ(pool.TotalFree(), freeBefore);
}

} // namespace

}  // namespace qx_hash_table_test
