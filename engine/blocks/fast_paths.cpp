#include "engine/blocks/fast_paths.h"

#include <algorithm>

#include "engine/blocks/memo_plan.h"
#include "engine/blocks/schedule.h"
#include "engine/threads.h"
#include "engine/unit_table.h"

namespace {

// The lead loop: the chain's first unit is its only sample-major one, and its kind has a
// loop of its own for that.
bool findLeadLoop(const Engine& engine, const ChainPlan& chain) {
    return chain.length() > 0 && chain.sampleMajorUnits == 1 && leadsInItsOwnLoop(engine.units[chain.begin]);
}

// The gain loop: the other sample-major unit is a Store right behind the first that writes
// the first's output into its own gain field.
bool findGainLoop(const Engine& engine, int record, const ChainPlan& chain) {
    if (chain.sampleMajorUnits != 2 || !leadsInItsOwnLoop(engine.units[chain.begin])) return false;
    const PreparedUnit& store = engine.units[chain.begin + 1];
    if (!writesOwnRecord(store)) return false;
    CellAddress written = writtenCell(store, record);
    return written.slot() == 0 && written.field() == gainField(engine.units[chain.begin]);
}

// Whether the only feeds into the unit are into its gain field.
bool onlyItsGainFed(const Engine& engine, const RenderPlan& plan, int unit) {
    return std::all_of(plan.feeds.begin(), plan.feeds.end(), [&](const FeedLink& feed) {
        return feed.reader != unit || feed.field == gainField(engine.units[unit]);
    });
}

// The memo's waveform: the unit right after the memo's prefix, where its kind computes a
// waveform before its gain, it draws no noise and nothing feeds it but its gain.
int findMemoWaveform(const Engine& engine, const RenderPlan& plan, const ChainPlan& chain,
                     const ChainFastPaths& fast) {
    int unit = fast.leadEnd;
    if (fast.memoUnits == 0 || unit >= chain.end || chain.runsEarly(unit)) return -1;
    const PreparedUnit& next = engine.units[unit];
    bool pure = waveformBeforeGain(next) && !next.drawsSharedNoise && onlyItsGainFed(engine, plan, unit);
    return pure ? unit : -1;
}

// Same-value Stores: a Store that feeds a reader, and before it, with nothing but units that
// write cells between them, the first that writes the same value from the same top and feeds
// a reader too.
std::vector<UnitPair> findSameValueStores(const Engine& engine, const RenderPlan& plan) {
    std::vector<bool> feeds(engine.units.size(), false);
    for (const FeedLink& link : plan.feeds) feeds[link.writer] = writesOwnRecord(engine.units[link.writer]);
    std::vector<UnitPair> pairs;
    for (const ChainPlan& chain : plan.chains) {
        for (int i = chain.begin; i < chain.end; ++i) {
            if (!feeds[i]) continue;
            int first = -1;
            for (int k = i - 1; k >= chain.begin && writesCell(engine.units[k]); --k) {
                if (feeds[k] && writeSameValue(engine.units[k], engine.units[i])) first = k;
            }
            if (first >= 0) pairs.push_back({first, i});
        }
    }
    return pairs;
}

// Whether two units are fed the same values in every field but their gains.
bool fedAlikeButTheGain(const Engine& engine, const RenderPlan& plan, const FastPaths& fast, int first,
                        int second) {
    auto alsoFedIn = [&](int unit, int other) {
        for (const FeedLink& feed : plan.feeds) {
            if (feed.reader != unit || feed.field == gainField(engine.units[unit])) continue;
            auto same = [&](const FeedLink& b) {
                return b.reader == other && b.field == feed.field && b.lag == feed.lag &&
                       fast.feedSource(b.writer) == fast.feedSource(feed.writer);
            };
            if (std::none_of(plan.feeds.begin(), plan.feeds.end(), same)) return false;
        }
        return true;
    };
    return alsoFedIn(first, second) && alsoFedIn(second, first);
}

// Twins: two block-run units in a row, of a kind that computes a waveform before its gain,
// with the same bytes, drawing no noise, fed alike but in their gains, and run in one place
// (not the first by the memo and the second after it, nor one in the early group alone).
std::vector<UnitPair> findTwins(const Engine& engine, const RenderPlan& plan, const FastPaths& fast) {
    std::vector<UnitPair> twins;
    std::vector<bool> second(engine.units.size(), false);
    for (int record = 0; record < kInstrumentCount; ++record) {
        const ChainPlan& chain = plan.chains[record];
        for (int i = chain.blockBegin(); i + 1 < chain.end; ++i) {
            const PreparedUnit& a = engine.units[i];
            const PreparedUnit& b = engine.units[i + 1];
            bool sameWaveform = a.opcode == b.opcode && waveformBeforeGain(a) && !a.drawsSharedNoise &&
                                std::equal(a.raw, a.raw + kindOf(a).paramBytes, b.raw);
            bool onePlace = i + 1 != fast.chains[record].leadEnd && chain.runsEarly(i) == chain.runsEarly(i + 1);
            if (second[i] || !sameWaveform || !onePlace || !fedAlikeButTheGain(engine, plan, fast, i, i + 1)) {
                continue;
            }
            twins.push_back({i, i + 1});
            second[i + 1] = true;
        }
    }
    return twins;
}

// Stereo pairs: a unit, a Swap, a unit that pairs with the first on two rows, a Swap. The two
// work on two rows that never meet (a stereo pair, left on top), so the first runs both in
// one loop, which overlaps their recurrences; the Swaps, which cancel out, need not move the
// rows.
std::vector<UnitPair> findStereoPairs(const Engine& engine, const RenderPlan& plan) {
    std::vector<UnitPair> pairs;
    for (const ChainPlan& chain : plan.chains) {
        for (int i = chain.blockBegin(); i + 3 < chain.end; ++i) {
            const PreparedUnit* four = &engine.units[i];
            bool pair = pairOnTwoRows(four[0], four[2]) && swapsTopTwo(four[1]) && swapsTopTwo(four[3]) &&
                        chain.runsEarly(i) == chain.runsEarly(i + 3);
            if (!pair) continue;
            pairs.push_back({i, i + 2});
            i += 3;  // a unit is of one pair at most
        }
    }
    return pairs;
}

// Whether the rows that the unit at `later` pushes are free from the unit at `first` up to
// it: above the first's own pair, and reached by no unit between them.
bool rowsFreeBetween(const Engine& engine, int first, int later) {
    int rows = engine.units[later].stackDepth;
    if (rows < engine.units[first].stackDepth + 2) return false;
    for (int i = first + 1; i < later; ++i) {
        const PreparedUnit& unit = engine.units[i];
        if (unit.stackDepth + std::max(0, unit.stackEffect.change) > rows) return false;
    }
    return true;
}

// Shared sums: two units of a chain that read the mix (the global chain's aux and main sums),
// with nothing between them that reaches the second's rows.
std::vector<UnitPair> findSharedSums(const Engine& engine, const RenderPlan& plan) {
    std::vector<UnitPair> sums;
    for (const ChainPlan& chain : plan.chains) {
        for (int i = chain.blockBegin(); i < chain.end; ++i) {
            if (!readsMix(engine.units[i])) continue;
            int later = i + 1;
            while (later < chain.end && !readsMix(engine.units[later])) ++later;
            if (later == chain.end || !rowsFreeBetween(engine, i, later)) continue;
            sums.push_back({i, later});
            i = later;
        }
    }
    return sums;
}

// Chain pairs: each instrument's block-run units of the kinds that run two in one loop, in
// chain order (not those of a stereo pair, which already run with their partner), paired one
// by one with those of the next instrument whose units are of the same kinds in the same
// order.
std::vector<UnitPair> findChainPairs(const Engine& engine, const RenderPlan& plan, const FastPaths& fast) {
    std::vector<bool> inStereoPair(engine.units.size(), false);
    for (const UnitPair& pair : fast.stereoDelays) inStereoPair[pair.first] = inStereoPair[pair.second] = true;
    auto kindsOf = [&](const std::vector<int>& units) {
        std::vector<uint8_t> kinds;
        for (int unit : units) kinds.push_back(engine.units[unit].opcode);
        return kinds;
    };
    std::vector<UnitPair> pairs;
    std::vector<std::vector<int>> waiting;  // instruments' units that have no partner yet
    for (int record = 0; record < kInstrumentCount; ++record) {
        const ChainPlan& chain = plan.chains[record];
        std::vector<int> units;
        for (int i = fast.chains[record].leadEnd; i < chain.end; ++i) {
            if (runsTwoInOneLoop(engine.units[i]) && !chain.runsEarly(i) && !inStereoPair[i]) units.push_back(i);
        }
        if (units.empty()) continue;
        auto partner = std::find_if(waiting.begin(), waiting.end(),
                                    [&](const std::vector<int>& w) { return kindsOf(w) == kindsOf(units); });
        if (partner == waiting.end()) {
            waiting.push_back(units);
            continue;
        }
        for (size_t k = 0; k < units.size(); ++k) pairs.push_back({(*partner)[k], units[k]});
        waiting.erase(partner);
    }
    return pairs;
}

// The mix on the way: where a unit of the global chain reads the mix, the instruments with a
// unit that writes their OutputBlock, in record order.
std::vector<int> findMixAdders(const Engine& engine, const RenderPlan& plan) {
    const ChainPlan& global = plan.chains[kGlobalVoice];
    bool read = false;
    for (int i = global.begin; i < global.end; ++i) read = read || readsMix(engine.units[i]);
    std::vector<int> adders;
    for (int record = 0; read && record < kInstrumentCount; ++record) {
        const ChainPlan& chain = plan.chains[record];
        bool writes = false;
        for (int i = chain.begin; i < chain.end; ++i) writes = writes || writesOutputBlock(engine.units[i]);
        if (writes) adders.push_back(record);
    }
    return adders;
}

// What each chain runs with its note handling, and how, with a memo prefix of `memoUnits`
// units (-1: as long as the song data allows).
ChainFastPaths findChainFastPaths(const Engine& engine, const RenderPlan& plan, int record,
                                  const RenderOptions& options, int memoUnits) {
    const ChainPlan& chain = plan.chains[record];
    const FastPathSwitches& on = options.fastPaths;
    ChainFastPaths fast;
    bool instrument = record < kInstrumentCount;
    fast.leadLoop = instrument && on.leadLoop && findLeadLoop(engine, chain);
    fast.gainLoop = instrument && on.gainLoop && findGainLoop(engine, record, chain);
    int units = 0;
    if (options.noteMemoBytes > 0) units = memoUnits >= 0 ? memoUnits : noteMemoUnits(engine, plan, record);
    fast.setMemoUnits(chain, units);
    if (instrument && on.memoWaveform) fast.memoWaveform = findMemoWaveform(engine, plan, chain, fast);
    return fast;
}

// The fast paths with each chain's memo prefix as given (-1: as long as the data allows).
FastPaths fastPathsWith(const Engine& engine, const RenderPlan& plan, const RenderOptions& options,
                        const int* memoUnits) {
    const FastPathSwitches& on = options.fastPaths;
    FastPaths fast;
    for (int record = 0; record < kVoiceCount; ++record) {
        fast.chains[record] = findChainFastPaths(engine, plan, record, options, memoUnits[record]);
    }
    if (on.sameValueStores) fast.sameValueStores = findSameValueStores(engine, plan);
    if (on.twins) fast.twins = findTwins(engine, plan, fast);
    if (on.stereoDelays) fast.stereoDelays = findStereoPairs(engine, plan);
    if (on.sharedSums) fast.sharedSums = findSharedSums(engine, plan);
    if (on.chainPairs) fast.chainPairs = findChainPairs(engine, plan, fast);
    if (on.mixOnTheWay) fast.mixAdders = findMixAdders(engine, plan);
    fast.delayHalves = on.delayHalves && std::any_of(fast.stereoDelays.begin(), fast.stereoDelays.end(),
                                                     [&](const UnitPair& pair) {
                                                         return pair.first >= plan.chains[kGlobalVoice].begin;
                                                     });
    return fast;
}

}  // namespace

FastPaths findFastPaths(const Engine& engine, const RenderPlan& plan, const RenderOptions& options) {
    int longest[kVoiceCount];
    std::fill_n(longest, kVoiceCount, -1);
    FastPaths fast = fastPathsWith(engine, plan, options, longest);
    unsigned threads = threadsAskedFor(options.threads);
    if (!options.fastPaths.notesStages || threads < 2) return fast;
    // The notes stages: each memo prefix cut to the even share of the first schedule's costs.
    double share = shareOfWork(engine, plan, fast, threads, guessedCosts(engine, fast)).share;
    int cut[kVoiceCount];
    bool any = false;
    for (int record = 0; record < kVoiceCount; ++record) {
        cut[record] = notesStageCut(engine, plan, fast, record, share);
        any = any || cut[record] != fast.chains[record].memoUnits;
    }
    return any ? fastPathsWith(engine, plan, options, cut) : fast;
}

int FastPaths::feedSource(int writer) const {
    for (const UnitPair& stores : sameValueStores) {
        if (stores.second == writer) return stores.first;
    }
    return writer;
}

std::vector<bool> FastPaths::runByPartner(size_t units) const {
    std::vector<bool> skipped(units, false);
    for (const UnitPair& pair : stereoDelays) {
        for (int unit : {pair.first + 1, pair.second, pair.second + 1}) skipped[unit] = true;
    }
    for (const UnitPair& pair : sharedSums) skipped[pair.second] = true;
    return skipped;
}
