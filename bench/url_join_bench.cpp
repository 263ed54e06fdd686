// The two links an event carries, joined to the site's two bases as text: through the general join (a parsed
// base copied, the result serialised) and through a base kept as text. Reports joins per second; with
// ITERATIONS=N each case runs N times exactly, once, so that callgrind's count over one case divided by 2N is
// the instructions of a join:
//   build/bench/bench_url_join
//   ITERATIONS=10000 valgrind --tool=callgrind --toggle-collect='*BM_PlainJoinAsText*'
//     build/bench/bench_url_join --benchmark_filter=BM_PlainJoinAsText
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace {

constexpr std::array<std::string_view, 2> kBases{"https://forge.example.org/", "https://forge.example.org/api/"};
// An event's web and API paths (the renderer drops their leading "/"), and one the resolution must walk.
constexpr std::array<std::string_view, 2> kPlain{"alice/notes/pulls/12", "v1/users/alice/repos/notes/pulls/12"};
// A reply's links: the web one ends in a query.
constexpr std::array<std::string_view, 2> kQuery{"alice/notes/threads/3?reply_root=12", "v1/users/alice/repos/notes/threads/3/replies/12"};
constexpr std::array<std::string_view, 2> kWalked{"alice/notes/../notes/pulls/12", "v1/users/al%69ce/repos/notes/pulls/12"};

void join_then_serialise(benchmark::State& state, const std::array<std::string_view, 2>& paths) {
    const std::array bases{*base::url::parse(kBases[0]), *base::url::parse(kBases[1])};
    for (auto _ : state) {
        for (std::size_t i = 0; i < bases.size(); ++i) {
            auto text = base::url::join(bases[i], paths[i])->to_string();
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void join_as_text(benchmark::State& state, const std::array<std::string_view, 2>& paths) {
    const std::array bases{base::url::TextBase(*base::url::parse(kBases[0])), base::url::TextBase(*base::url::parse(kBases[1]))};
    for (auto _ : state) {
        for (std::size_t i = 0; i < bases.size(); ++i) {
            auto text = *bases[i].join(paths[i]);
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_PlainJoinThenSerialise(benchmark::State& state) { join_then_serialise(state, kPlain); }
void BM_PlainJoinAsText(benchmark::State& state) { join_as_text(state, kPlain); }
void BM_QueryJoinAsText(benchmark::State& state) { join_as_text(state, kQuery); }
void BM_WalkedJoinThenSerialise(benchmark::State& state) { join_then_serialise(state, kWalked); }
void BM_WalkedJoinAsText(benchmark::State& state) { join_as_text(state, kWalked); }

}  // namespace

int main(int argc, char** argv) {
    const char* fixed = std::getenv("ITERATIONS");
    const auto iterations = fixed ? std::stoll(fixed) : 0;
    for (auto [name, fn] :
         {std::pair{"BM_PlainJoinThenSerialise", &BM_PlainJoinThenSerialise}, std::pair{"BM_PlainJoinAsText", &BM_PlainJoinAsText},
          std::pair{"BM_QueryJoinAsText", &BM_QueryJoinAsText}, std::pair{"BM_WalkedJoinThenSerialise", &BM_WalkedJoinThenSerialise},
          std::pair{"BM_WalkedJoinAsText", &BM_WalkedJoinAsText}}) {
        auto* b = benchmark::RegisterBenchmark(name, fn);
        if (iterations > 0) b->Iterations(iterations);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
