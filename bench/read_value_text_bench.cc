// The reader against the bare conversion it rests on, on the same texts.
#include <charconv>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "sender/read_value_text.h"

namespace {

// The last text is 4096 digits scaled by 10^-4090, about 111111, so a very long input still gives
// an ordinary float.
const std::string texts[] = {
    "0.5",
    "-2.75e-3",
    "3.4028235e38",
    "0.333333333333333314829616256247390992939472198486328125",
    std::string(4096, '1') + "e-4090",
};

void read_value_text_on(benchmark::State& state) {
  const std::string& text = texts[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(read_value_text(text.c_str()));
  state.SetLabel(text.size() > 24 ? text.substr(0, 21) + "..." : text);
}

void from_chars_on(benchmark::State& state) {
  const std::string& text = texts[state.range(0)];
  for (auto _ : state) {
    double value;
    const char* begin = text.c_str();
    // The strlen is timed too, because from_chars needs the end of the text while read_value_text
    // is given only its start.
    std::from_chars(begin, begin + std::strlen(begin), value);
    benchmark::DoNotOptimize(static_cast<float>(value));
  }
  state.SetLabel(text.size() > 24 ? text.substr(0, 21) + "..." : text);
}

// DenseRange includes both ends, so 0 to 4 are the five indices of texts; a new text needs both
// ranges widened.
BENCHMARK(read_value_text_on)->DenseRange(0, 4);
BENCHMARK(from_chars_on)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
