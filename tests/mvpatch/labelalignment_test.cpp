// Tests of label alignment: new label indexes that keep the encoded streams of unchanged code equal.
#include "disassembler.h"
#include "elffixture.h"
#include "encodedprogram.h"
#include "labelalignment.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mvpatch {
namespace {

// A function of the fixture: its body depends only on its id, so a function that is in both
// versions has the same bytes in both, wherever it sits.
struct Function {
    int id;
    std::vector<int> callees;
};

// A call site: the calling function's id and the call's number in it.
using Site = std::pair<int, size_t>;

struct Program {
    Bytes file;
    std::vector<Site> sites; // in file order, which is the order of the rel32 index stream
};

Program programOf(const std::vector<Function> &functions)
{
    std::map<int, size_t> starts;
    std::vector<std::pair<size_t, int>> calls; // (displacement offset, callee id)
    Program program;
    Bytes code;
    for (const Function &function : functions) {
        starts[function.id] = code.size();
        const size_t body = 10 + static_cast<size_t>(function.id) % 9;
        for (size_t j = 0; j < body; ++j)
            code.push_back(static_cast<uint8_t>(0x40 + (function.id * 7 + int(j)) % 23)); // no branch opcodes
        for (size_t call = 0; call < function.callees.size(); ++call) {
            code.push_back(0xE8);
            calls.emplace_back(code.size(), function.callees[call]);
            code.insert(code.end(), 4, 0);
            program.sites.emplace_back(function.id, call);
        }
        code.push_back(0xC3);
    }
    for (const auto &[at, callee] : calls)
        putLittleEndian(&code, at, 4, uint32_t(int64_t(starts.at(callee)) - int64_t(at + 4)));
    ElfFixture f = ElfFixture::x64();
    const uint64_t at = f.add(code);
    f.mapWholeFile();
    f.sections.push_back({1, at, at, code.size()});
    program.file = f.build();
    return program;
}

// Forty functions, each calling three others; functions 17 and 20 are called only by themselves,
// so that removing one takes its label away and changes no other call.
std::vector<Function> functionList()
{
    const auto callee = [](int n) { return n == 17 || n == 20 ? n + 1 : n; };
    std::vector<Function> functions;
    for (int id = 0; id < 40; ++id) {
        functions.push_back({id, {callee((id * 13 + 5) % 40), callee((id * 7 + 11) % 40), callee((id * 29 + 3) % 40)}});
        if (id == 17 || id == 20)
            functions.back().callees[0] = id;
    }
    return functions;
}

struct Encoded {
    std::unique_ptr<DisassembledProgram> program;
    EncodedProgram encoded;
};

void disassemble(const Bytes &file, Encoded *out)
{
    ASSERT_EQ(ParseDetectedExecutable(file.data(), file.size(), &out->program), PATCH_OK);
}

std::vector<uint32_t> values(const U32Array &array)
{
    return std::vector<uint32_t>(array.begin(), array.end());
}

// The rel32 index of every call site, by site.
std::map<Site, uint32_t> indexesBySite(const Program &program, const EncodedProgram &encoded)
{
    std::map<Site, uint32_t> bySite;
    EXPECT_EQ(encoded.rel32_ix.size(), program.sites.size());
    for (size_t i = 0; i < program.sites.size() && i < encoded.rel32_ix.size(); ++i)
        bySite[program.sites[i]] = encoded.rel32_ix[i];
    return bySite;
}

// Sites of the new version whose caller and callee are both in the old one keep the old index.
size_t sitesWithOldIndex(const std::map<Site, uint32_t> &oldIndexes, const std::map<Site, uint32_t> &newIndexes)
{
    size_t kept = 0;
    for (const auto &[site, index] : newIndexes) {
        const auto old = oldIndexes.find(site);
        kept += old != oldIndexes.end() && old->second == index;
    }
    return kept;
}

struct AlignmentCase {
    const char *name;
    std::function<void(std::vector<Function> *)> edit;
    // Sites of the new version that refer to something the old one does not have.
    std::function<bool(const Site &)> changed;
};

const AlignmentCase kCases[] = {
    {"FunctionInserted",
     [](std::vector<Function> *f) {
         f->insert(f->begin() + 12, Function{100, {3, 100, 30}});
     },
     [](const Site &site) { return site.first == 100; }},
    {"FunctionRemoved", [](std::vector<Function> *f) { f->erase(f->begin() + 17); },
     [](const Site &) { return false; }},
    {"FunctionGrownCallingANewOne",
     [](std::vector<Function> *f) {
         (*f)[8].id = 108; // new bytes, new size
         (*f)[8].callees.push_back(101);
         f->insert(f->begin() + 9, Function{101, {0}});
         for (Function &function : *f) {
             for (int &callee : function.callees)
                 callee = callee == 8 ? 108 : callee;
         }
     },
     [](const Site &site) { return site.first == 108 || site.first == 101; }},
    {"TwoFunctionsSwapped", [](std::vector<Function> *f) { std::swap((*f)[5], (*f)[30]); },
     [](const Site &) { return false; }},
};

class LabelAlignmentTest : public ::testing::TestWithParam<AlignmentCase>
{
};

TEST_P(LabelAlignmentTest, UnchangedSitesKeepTheirIndexesAndTheProgramAssemblesExactly)
{
    const std::vector<Function> oldFunctions = functionList();
    std::vector<Function> newFunctions = oldFunctions;
    GetParam().edit(&newFunctions);
    const Program oldVersion = programOf(oldFunctions), newVersion = programOf(newFunctions);

    Encoded old, aligned, plain;
    disassemble(oldVersion.file, &old);
    disassemble(newVersion.file, &aligned);
    disassemble(newVersion.file, &plain);
    ASSERT_EQ(Encode(*old.program, &old.encoded), PATCH_OK);
    ASSERT_EQ(Encode(*plain.program, &plain.encoded), PATCH_OK);
    ASSERT_TRUE(AlignLabels(*old.program, aligned.program.get()));
    ASSERT_EQ(Encode(*aligned.program, &aligned.encoded), PATCH_OK);
    FillUnusedRvas(old.encoded, *aligned.program, &aligned.encoded);

    std::set<int32_t> indexes;
    for (const auto &entry : aligned.program->rel32_labels())
        EXPECT_TRUE(indexes.insert(entry.second.index).second) << "index " << entry.second.index << " given twice";

    WriteStream assembled;
    ASSERT_EQ(Assemble(aligned.encoded, &assembled), PATCH_OK);
    EXPECT_EQ(Bytes(assembled.Buffer(), assembled.Buffer() + assembled.Length()), newVersion.file);

    const auto oldIndexes = indexesBySite(oldVersion, old.encoded);
    const auto newIndexes = indexesBySite(newVersion, aligned.encoded);
    size_t unchanged = 0;
    for (const auto &[site, index] : newIndexes) {
        if (GetParam().changed(site))
            continue;
        ++unchanged;
        ASSERT_TRUE(oldIndexes.count(site));
        EXPECT_EQ(index, oldIndexes.at(site)) << "call " << site.second << " of function " << site.first;
    }
    EXPECT_EQ(sitesWithOldIndex(oldIndexes, newIndexes), unchanged);
    // Default indexes follow addresses, so the edit moves them: the fixture does test something.
    EXPECT_LT(sitesWithOldIndex(oldIndexes, indexesBySite(newVersion, plain.encoded)), unchanged);
}

INSTANTIATE_TEST_SUITE_P(LabelAlignment, LabelAlignmentTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AlignmentCase> &info) { return info.param.name; });

// A removed function leaves its old index unused; its slot follows the old table, so the
// delta-coded RVAs differ only where the addresses start to shift.
TEST(LabelAlignment, UnusedSlotsKeepTheOldDeltas)
{
    std::vector<Function> oldFunctions = functionList(), newFunctions = oldFunctions;
    newFunctions.erase(newFunctions.begin() + 20);
    const Program oldVersion = programOf(oldFunctions), newVersion = programOf(newFunctions);
    Encoded old, aligned;
    disassemble(oldVersion.file, &old);
    disassemble(newVersion.file, &aligned);
    ASSERT_EQ(Encode(*old.program, &old.encoded), PATCH_OK);
    ASSERT_TRUE(AlignLabels(*old.program, aligned.program.get()));
    ASSERT_EQ(Encode(*aligned.program, &aligned.encoded), PATCH_OK);
    FillUnusedRvas(old.encoded, *aligned.program, &aligned.encoded);

    const std::vector<uint32_t> oldRvas = values(old.encoded.rel32_rvas), newRvas = values(aligned.encoded.rel32_rvas);
    ASSERT_EQ(newRvas.size(), oldRvas.size());
    size_t differing = 0;
    for (size_t i = 1; i < oldRvas.size(); ++i)
        differing += newRvas[i] - newRvas[i - 1] != oldRvas[i] - oldRvas[i - 1];
    EXPECT_EQ(differing, 1u);

    WriteStream assembled;
    ASSERT_EQ(Assemble(aligned.encoded, &assembled), PATCH_OK);
    EXPECT_EQ(Bytes(assembled.Buffer(), assembled.Buffer() + assembled.Length()), newVersion.file);
}

// Programs with nothing in common still get an index of their own for every label.
TEST(LabelAlignment, UnrelatedProgramsGetFreshDistinctIndexes)
{
    std::vector<Function> oldFunctions = functionList(), newFunctions;
    for (int id = 200; id < 230; ++id)
        newFunctions.push_back({id, {200 + (id * 11) % 30, 200 + (id * 17 + 1) % 30}});
    Encoded old, aligned;
    // The disassembled program reads the file in place, so the file must outlive it.
    const Program oldVersion = programOf(oldFunctions);
    disassemble(oldVersion.file, &old);
    const Program newVersion = programOf(newFunctions);
    disassemble(newVersion.file, &aligned);
    ASSERT_TRUE(AlignLabels(*old.program, aligned.program.get()));
    std::set<int32_t> indexes;
    for (const auto &entry : aligned.program->rel32_labels())
        EXPECT_TRUE(indexes.insert(entry.second.index).second);
    ASSERT_EQ(Encode(*aligned.program, &aligned.encoded), PATCH_OK);
    WriteStream assembled;
    ASSERT_EQ(Assemble(aligned.encoded, &assembled), PATCH_OK);
    EXPECT_EQ(Bytes(assembled.Buffer(), assembled.Buffer() + assembled.Length()), newVersion.file);
}

} // namespace
} // namespace mvpatch
