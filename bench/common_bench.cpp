// Benchmarks of the shared helpers that sit on hot paths (log lines, runtime frames).
#include <benchmark/benchmark.h>

#include <string>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace {

using halvix::common::json::Json;

// Builds a 1000-member object once, outside the timed loop, so only dump_compact is measured; each
// value is a three-field object, and DoNotOptimize keeps the unused text from being dropped.
void BM_DumpCompactObject1000(benchmark::State& state) {
    Json object = Json::object();
    for (int i = 0; i < 1000; ++i) {
        object["key-" + std::to_string(i)] = Json{{"id", i}, {"name", "tool " + std::to_string(i)}, {"on", i % 2 == 0}};
    }
    for (auto _ : state) {
        std::string text = halvix::common::json::dump_compact(object);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DumpCompactObject1000);

// The text is made from a 1000-key object before the loop, and each iteration parses it with
// reject_duplicate_keys set, so the timing covers parsing with that option on.
void BM_ParseObject1000(benchmark::State& state) {
    Json object = Json::object();
    for (int i = 0; i < 1000; ++i) object["key-" + std::to_string(i)] = Json{{"id", i}, {"name", "tool"}};
    const std::string text = halvix::common::json::dump_compact(object);
    halvix::common::json::ParseOptions options;
    options.reject_duplicate_keys = true;
    for (auto _ : state) {
        auto parsed = halvix::common::json::parse(text, options);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ParseObject1000);

// The instant is built once before the loop, so each iteration measures formatting alone.
void BM_FormatRfc3339(benchmark::State& state) {
    const auto t = halvix::common::time::from_unix_millis(1767323045120);
    for (auto _ : state) {
        std::string text = halvix::common::time::format_rfc3339(t);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FormatRfc3339);

// Each iteration parses the same string, which has fractional seconds and a non-zero offset.
void BM_ParseRfc3339(benchmark::State& state) {
    for (auto _ : state) {
        auto t = halvix::common::time::parse_rfc3339("2026-01-02T12:04:05.123456+09:00");
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_ParseRfc3339);

// Each iteration encodes and then decodes the same 4096 bytes, so the time covers both directions;
// the buffer is filled once before the loop.
void BM_Base64UrlRoundTrip4KiB(benchmark::State& state) {
    const std::string bytes(4096, '\x5A');
    for (auto _ : state) {
        auto decoded = halvix::common::encoding::base64url_decode(halvix::common::encoding::base64url_encode(bytes));
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_Base64UrlRoundTrip4KiB);

}  // namespace
