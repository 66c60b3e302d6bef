#include "engine/render_plan.h"

#include <numeric>

#include "engine/chain.h"
#include "engine/timing.h"

namespace {

constexpr uint8_t kOscWaveformBits = 0x01 | 0x02 | 0x04 | 0x20;
constexpr uint8_t kOscNoise = 0x08;

bool drawsNoise(const PreparedUnit& unit) {
    return unit.opcode == kOscillator && !(unit.raw[7] & kOscWaveformBits) &&
           (unit.raw[7] & kOscNoise);
}

struct Groups {
    int parent[kVoiceCount];

    Groups() { std::iota(parent, parent + kVoiceCount, 0); }
    int find(int r) { return parent[r] == r ? r : parent[r] = find(parent[r]); }
    void join(int a, int b) { parent[find(a)] = find(b); }
};

}  // namespace

RenderPlan planRender(const Engine& engine) {
    Groups groups;
    RenderPlan plan;
    int noiseUser = -1;
    for (int record = 0; record < kVoiceCount; ++record) {
        const ChainRange& chain = engine.chains[record];
        for (int i = chain.begin; i < chain.end; ++i) {
            const PreparedUnit& unit = engine.units[i];
            if (drawsNoise(unit)) {
                if (noiseUser >= 0) groups.join(record, noiseUser);
                noiseUser = record;
            }
            if (unit.opcode == kGlobalStore) {
                groups.join(record, static_cast<int>(globalStoreOffset(unit) / kVoiceRecordBytes));
            }
            if (unit.opcode == kAccumulate && record != kGlobalVoice) plan.lockstep = true;
        }
    }
    for (int record = 0; record < kInstrumentCount; ++record) {
        if (groups.find(record) == groups.find(kGlobalVoice)) plan.lockstep = true;
    }
    if (plan.lockstep) {
        plan.groups.assign(1, {});
        for (int record = 0; record < kInstrumentCount; ++record) plan.groups[0].push_back(record);
        return plan;
    }
    for (int record = 0; record < kInstrumentCount; ++record) {
        int root = groups.find(record);
        bool placed = false;
        for (auto& group : plan.groups) {
            if (groups.find(group[0]) == root) {
                group.push_back(record);
                placed = true;
            }
        }
        if (!placed) plan.groups.push_back({record});
    }
    return plan;
}
