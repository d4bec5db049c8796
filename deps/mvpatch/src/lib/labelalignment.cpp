// Defines label alignment: new label indexes chosen so that both versions' encodings agree where the code does.
#include "labelalignment.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

namespace mvpatch {

// How it works. A reference site is a Rel32, Abs32 or Rel32Arm instruction; its fingerprint hashes
// its kind with the literal bytes since the previous site, so it ignores every label address and
// stays the same wherever the code around it did not change, however far it moved.
//
// 1. Anchors: runs of kRun consecutive sites whose fingerprints occur exactly once in each
//    program pair an old site with a new one.
// 2. Each anchor is extended forward and backward while the fingerprints agree; a gap between two
//    matched stretches that holds the same number of sites in both versions is matched site by
//    site (code edited in place keeps its references in order).
// 3. Every matched pair of sites of the same kind votes that the new site's label is the old
//    site's label; pairs are taken by votes, most first, each label at most once. A pair with a
//    single vote whose address shift agrees with neither neighbour's is dropped as a coincidence.
// 4. A new label still without partner that lies at a known distance before a matched site takes
//    the old label at the same distance before the old site, if that one is free.
// 5. The rest, in address order, take free old indexes that lie between the partners of their
//    matched neighbours, so the RVA table stays ascending there; what is left gets fresh indexes
//    after the largest old index.
//
// Index streams then differ only where references changed, and the delta-coded RVA tables only
// where the program's layout shifts.

namespace {

constexpr size_t kRun = 4;
constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ull;
constexpr uint32_t kNone = 0xFFFFFFFF;

uint64_t mix(uint64_t hash, uint64_t value)
{
    hash ^= value + kSeed + (hash << 6) + (hash >> 2);
    return hash * 0xFF51AFD7ED558CCDull;
}

using Site = ProgramOutline::Site;
using SiteKind = ProgramOutline::Kind;
using OldLabels = std::vector<std::pair<uint32_t, uint32_t>>;

// The reference sites of a program in instruction order.
std::vector<Site> collectSites(const DisassembledProgram &program)
{
    std::vector<Site> sites;
    uint64_t hash = kSeed;
    uint32_t rva = 0;
    for (size_t i = 0; i < program.InsnCount(); ++i) {
        const Insn &insn = *program.InsnAt(i);
        switch (insn.op()) {
        case InsnOp::SetOrigin:
            rva = insn.value;
            hash = mix(hash, 0x100);
            break;
        case InsnOp::PeRelocTable:
        case InsnOp::ElfRelocTable:
        case InsnOp::ElfArmRelocTable: hash = mix(hash, 0x200 + static_cast<uint32_t>(insn.op())); break;
        case InsnOp::Byte:
            hash = mix(hash, insn.byte());
            rva += 1;
            break;
        case InsnOp::Bytes:
            for (uint32_t b = 0; b < insn.value; ++b)
                hash = mix(hash, insn.bytes[b]);
            rva += insn.value;
            break;
        case InsnOp::Rel32:
        case InsnOp::Abs32:
        case InsnOp::Rel32Arm: {
            const SiteKind kind = insn.op() == InsnOp::Abs32 ? SiteKind::Abs32 : SiteKind::Rel32;
            hash = mix(hash, 0x300 + static_cast<uint32_t>(insn.op()) + (uint64_t(insn.armOpcode()) << 16));
            sites.push_back(Site{hash, rva, static_cast<uint32_t>(insn.label->index), kind});
            hash = kSeed;
            rva += insn.op() == InsnOp::Rel32Arm ? insn.value : 4;
            break;
        }
        }
    }
    return sites;
}

// The fingerprints of runs of kRun sites that occur once, with the position of the run's first site,
// sorted by fingerprint.
std::vector<std::pair<uint64_t, uint32_t>> uniqueRuns(const std::vector<Site> &sites)
{
    std::vector<std::pair<uint64_t, uint32_t>> runs;
    if (sites.size() < kRun)
        return runs;
    runs.reserve(sites.size() - kRun + 1);
    for (size_t i = 0; i + kRun <= sites.size(); ++i) {
        uint64_t hash = kSeed;
        for (size_t k = 0; k < kRun; ++k)
            hash = mix(hash, sites[i + k].fingerprint);
        runs.emplace_back(hash, static_cast<uint32_t>(i));
    }
    std::sort(runs.begin(), runs.end());
    size_t kept = 0;
    for (size_t i = 0; i < runs.size();) {
        size_t end = i + 1;
        while (end < runs.size() && runs[end].first == runs[i].first)
            ++end;
        if (end == i + 1)
            runs[kept++] = runs[i];
        i = end;
    }
    runs.resize(kept);
    return runs;
}

// match[j] is the old site paired with new site j, or kNone.
std::vector<uint32_t> matchSites(const std::vector<Site> &olds, const std::vector<Site> &news)
{
    std::vector<uint32_t> match(news.size(), kNone);
    std::vector<std::pair<uint32_t, uint32_t>> anchors; // (new, old)
    {
        const auto oldRuns = uniqueRuns(olds);
        const auto newRuns = uniqueRuns(news);
        size_t o = 0;
        for (const auto &run : newRuns) {
            while (o < oldRuns.size() && oldRuns[o].first < run.first)
                ++o;
            if (o < oldRuns.size() && oldRuns[o].first == run.first)
                anchors.emplace_back(run.second, oldRuns[o].second);
        }
    }
    std::sort(anchors.begin(), anchors.end());
    const auto same = [&](uint32_t j, uint32_t i) { return news[j].fingerprint == olds[i].fingerprint; };
    for (const auto &anchor : anchors) {
        uint32_t j = anchor.first, i = anchor.second;
        if (match[j] != kNone)
            continue;
        while (j > 0 && i > 0 && match[j - 1] == kNone && same(j - 1, i - 1)) {
            --j;
            --i;
        }
        while (j < news.size() && i < olds.size() && match[j] == kNone && same(j, i))
            match[j++] = i++;
    }
    // Gaps of equal length between matched stretches: code edited in place.
    size_t j = 0;
    while (j < news.size()) {
        if (match[j] != kNone || j == 0 || match[j - 1] == kNone) {
            ++j;
            continue;
        }
        size_t end = j;
        while (end < news.size() && match[end] == kNone)
            ++end;
        const uint32_t before = match[j - 1];
        if (end < news.size() && match[end] > before && match[end] - before == end - j + 1) {
            for (size_t k = j; k < end; ++k)
                match[k] = before + static_cast<uint32_t>(k - j + 1);
        }
        j = end;
    }
    return match;
}

struct Labels {
    std::vector<Label *> byId; // indexed by the index on entry
    uint32_t next = 0;         // one past the largest index of the old program
};

size_t idLimit(const LabelMap &labels)
{
    size_t limit = 0;
    for (const auto &entry : labels)
        limit = std::max(limit, static_cast<size_t>(entry.second.index) + 1);
    return limit;
}

// Pairs new labels with old ones of one kind and writes the chosen indexes into the new labels.
void alignKind(const OldLabels &old_labels, LabelMap *new_labels, SiteKind kind, const std::vector<Site> &olds,
               const std::vector<Site> &news, const std::vector<uint32_t> &match)
{
    size_t oldLimit = 0;
    for (const auto &label : old_labels)
        oldLimit = std::max(oldLimit, static_cast<size_t>(label.second) + 1);
    const size_t newLimit = idLimit(*new_labels);
    std::vector<uint32_t> partner(newLimit, kNone);
    std::vector<bool> oldTaken(oldLimit, false);
    std::vector<uint32_t> partnerVotes(newLimit, 0);

    // Votes from matched sites, as (new, old) pairs counted by sorting.
    std::vector<std::pair<uint32_t, uint32_t>> votes;
    for (size_t j = 0; j < news.size(); ++j) {
        const uint32_t i = match[j];
        if (i != kNone && news[j].kind == kind && olds[i].kind == kind)
            votes.emplace_back(news[j].label, olds[i].label);
    }
    std::sort(votes.begin(), votes.end());
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> tallies;
    for (size_t v = 0; v < votes.size();) {
        size_t end = v + 1;
        while (end < votes.size() && votes[end] == votes[v])
            ++end;
        tallies.emplace_back(static_cast<uint32_t>(end - v), votes[v]);
        v = end;
    }
    votes.clear();
    votes.shrink_to_fit();
    std::stable_sort(tallies.begin(), tallies.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &tally : tallies) {
        const uint32_t n = tally.second.first, o = tally.second.second;
        if (n < newLimit && o < oldLimit && partner[n] == kNone && !oldTaken[o]) {
            partner[n] = o;
            partnerVotes[n] = tally.first;
            oldTaken[o] = true;
        }
    }
    tallies.clear();
    tallies.shrink_to_fit();

    // A pair that only one site voted for and whose address shift agrees with neither
    // neighbour's (in new address order) is likely a coincidence of similar code; dropped, the
    // label may still find a free slot below.
    {
        std::vector<uint32_t> oldRva(oldLimit, 0);
        for (const auto &label : old_labels)
            oldRva[label.second] = label.first;
        std::vector<std::pair<uint32_t, uint32_t>> paired; // (new id, shift)
        for (const auto &entry : *new_labels) {
            const int32_t id = entry.second.index;
            if (id >= 0 && partner[static_cast<size_t>(id)] != kNone)
                paired.emplace_back(static_cast<uint32_t>(id),
                                    entry.second.rva - oldRva[partner[static_cast<size_t>(id)]]);
        }
        std::vector<uint32_t> isolated;
        for (size_t k = 1; k + 1 < paired.size(); ++k) {
            if (partnerVotes[paired[k].first] == 1 && paired[k].second != paired[k - 1].second &&
                paired[k].second != paired[k + 1].second)
                isolated.push_back(paired[k].first);
        }
        for (uint32_t id : isolated) {
            oldTaken[partner[id]] = false;
            partner[id] = kNone;
        }
    }

    // Labels by their position relative to the next matched site.
    std::vector<std::pair<uint32_t, uint32_t>> newSitesByRva; // (rva, site)
    for (size_t j = 0; j < news.size(); ++j) {
        if (match[j] != kNone)
            newSitesByRva.emplace_back(news[j].rva, static_cast<uint32_t>(j));
    }
    std::sort(newSitesByRva.begin(), newSitesByRva.end());
    for (auto &entry : *new_labels) {
        Label &label = entry.second;
        if (label.index < 0 || partner[static_cast<size_t>(label.index)] != kNone)
            continue;
        const auto next =
            std::lower_bound(newSitesByRva.begin(), newSitesByRva.end(), std::make_pair(label.rva, uint32_t(0)));
        if (next == newSitesByRva.end())
            continue;
        const uint32_t distance = next->first - label.rva;
        const uint32_t oldSiteRva = olds[match[next->second]].rva;
        if (oldSiteRva < distance)
            continue;
        const auto old =
            std::lower_bound(old_labels.begin(), old_labels.end(), std::make_pair(oldSiteRva - distance, uint32_t(0)));
        if (old == old_labels.end() || old->first != oldSiteRva - distance || oldTaken[old->second])
            continue;
        partner[static_cast<size_t>(label.index)] = old->second;
        oldTaken[old->second] = true;
    }

    // Free old indexes between the partners of a label's matched neighbours (in address order)
    // keep the RVA table ascending there; freeAfter[i] finds the first free index from i on.
    std::vector<uint32_t> freeAfter(oldLimit + 1);
    for (size_t i = 0; i <= oldLimit; ++i)
        freeAfter[i] = static_cast<uint32_t>(i < oldLimit && oldTaken[i] ? i + 1 : i);
    const auto firstFree = [&](uint32_t i) {
        uint32_t root = i;
        while (freeAfter[root] != root)
            root = freeAfter[root];
        while (freeAfter[i] != root)
            i = std::exchange(freeAfter[i], root);
        return root;
    };
    std::vector<Label *> inOrder;
    inOrder.reserve(new_labels->size());
    for (auto &entry : *new_labels) {
        if (entry.second.index >= 0)
            inOrder.push_back(&entry.second);
    }
    std::vector<uint32_t> bound(inOrder.size());
    uint32_t nextPartner = static_cast<uint32_t>(oldLimit);
    for (size_t k = inOrder.size(); k-- > 0;) {
        bound[k] = nextPartner;
        const uint32_t chosen = partner[static_cast<size_t>(inOrder[k]->index)];
        if (chosen != kNone)
            nextPartner = chosen;
    }
    uint32_t fresh = static_cast<uint32_t>(oldLimit);
    uint32_t from = 0;
    for (size_t k = 0; k < inOrder.size(); ++k) {
        Label &label = *inOrder[k];
        uint32_t chosen = partner[static_cast<size_t>(label.index)];
        if (chosen == kNone) {
            const uint32_t gap = firstFree(from);
            if (gap < bound[k]) {
                chosen = gap;
                freeAfter[gap] = gap + 1;
            } else {
                chosen = fresh++;
            }
        }
        if (chosen < oldLimit)
            from = chosen + 1;
        label.index = static_cast<int32_t>(chosen);
    }
}

} // namespace

bool OutlineProgram(const DisassembledProgram &program, ProgramOutline *outline)
{
    try {
        outline->sites = collectSites(program);
        for (auto [labels, kind] : {std::make_pair(&program.rel32_labels(), SiteKind::Rel32),
                                    std::make_pair(&program.abs32_labels(), SiteKind::Abs32)}) {
            OldLabels &out = outline->labels[static_cast<size_t>(kind)];
            out.clear();
            for (const auto &entry : *labels) {
                if (entry.second.index >= 0)
                    out.emplace_back(entry.second.rva, static_cast<uint32_t>(entry.second.index));
            }
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool AlignLabels(const ProgramOutline &old_outline, DisassembledProgram *new_program)
{
    try {
        const std::vector<Site> &olds = old_outline.sites;
        const std::vector<Site> news = collectSites(*new_program);
        const std::vector<uint32_t> match = matchSites(olds, news);
        // The kinds are independent: a site's label id is an index of its own kind, untouched by
        // the other kind's alignment.
        alignKind(old_outline.labels[0], &new_program->rel32_labels(), SiteKind::Rel32, olds, news, match);
        alignKind(old_outline.labels[1], &new_program->abs32_labels(), SiteKind::Abs32, olds, news, match);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool AlignLabels(const DisassembledProgram &old_program, DisassembledProgram *new_program)
{
    ProgramOutline outline;
    return OutlineProgram(old_program, &outline) && AlignLabels(outline, new_program);
}

void FillUnusedRvas(const EncodedProgram &old_encoded, const DisassembledProgram &new_program,
                    EncodedProgram *new_encoded)
{
    for (auto [labels, oldRvas, newRvas] :
         {std::make_tuple(&new_program.rel32_labels(), &old_encoded.rel32_rvas, &new_encoded->rel32_rvas),
          std::make_tuple(&new_program.abs32_labels(), &old_encoded.abs32_rvas, &new_encoded->abs32_rvas)}) {
        std::vector<bool> used;
        try {
            used.assign(newRvas->size(), false);
        } catch (const std::bad_alloc &) {
            continue;
        }
        for (const auto &entry : *labels) {
            if (entry.second.index >= 0 && static_cast<size_t>(entry.second.index) < used.size())
                used[static_cast<size_t>(entry.second.index)] = true;
        }
        uint32_t shift = 0;
        for (size_t i = 0; i < newRvas->size() && i < oldRvas->size(); ++i) {
            if (used[i])
                shift = (*newRvas)[i] - (*oldRvas)[i];
            else
                (*newRvas)[i] = (*oldRvas)[i] + shift;
        }
    }
}

} // namespace mvpatch
