// Renders Markdown holding many choice blocks, the most a reply or README of the size given can carry, and
// reports the bytes rendered per second: a rendering whose cost grows faster than its text shows as a rate
// that falls as the count rises.
//   build/bench/bench_markdown_choice
#include <benchmark/benchmark.h>

#include <string>

#include "web/markdown_choice.hpp"

namespace {

std::string blocks(std::int64_t count) {
    const std::string block = "```voskarn-choice\nid: a\nmode: one\n- a: b\n```\n\n";
    std::string text;
    text.reserve(block.size() * static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) text += block;
    return text;
}

void BM_ChoiceBlocks(benchmark::State& state) {
    const std::string text = blocks(state.range(0));
    for (auto _ : state) {
        auto html = web::markdown_choice::render_markdown_with_choices(text);
        benchmark::DoNotOptimize(html);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

// 46 bytes a block: 1000 blocks are 46 KB, 16000 about 740 KB (below the 1 MiB of a JSON body or a README).
BENCHMARK(BM_ChoiceBlocks)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
