// Benchmarks progress updates of a composed task with many children, as the download list has.
#include "composedtaskspecification.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

class Leaf : public TaskSpecification
{
public:
    Leaf(QObject *parent, qreal weight) : TaskSpecification(parent, weight) {}
    void execute() override { state = Running; }
};

class List : public ComposedTaskSpecification
{
public:
    explicit List(int maxParallel) : ComposedTaskSpecification(maxParallel, nullptr, 1.0) {}
    void execute() override { startSubtasks(); }
};

// Every child reports ten progress steps and then its end, in list order with up to six at once:
// the shape of a download list. Reported per progress update.
void BM_ComposedProgress(benchmark::State &state)
{
    const int children = int(state.range(0));
    std::unique_ptr<List> list;
    for (auto _ : state) {
        state.PauseTiming();
        list.reset(new List(6));
        QList<Leaf *> leaves;
        for (int i = 0; i < children; ++i) {
            leaves << new Leaf(list.get(), 1.0 / children);
            list->addSubTask(leaves.last());
        }
        state.ResumeTiming();
        for (int i = 0; i < children; i += 6) {
            for (int step = 1; step <= 10; ++step) {
                for (int j = i; j < std::min(children, i + 6); ++j)
                    leaves[j]->setProgress(step / 10.0);
            }
            for (int j = i; j < std::min(children, i + 6); ++j)
                leaves[j]->setFinished();
        }
        benchmark::DoNotOptimize(list->doneFrac);
    }
    state.SetItemsProcessed(state.iterations() * children * 11);
}
BENCHMARK(BM_ComposedProgress)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
