// Model-file throughput: save and load of a block model in memory and through
// a file, and the checksum alone (slicing-by-8 against the byte loop), in
// bytes per second of file image. ORVANE_BENCH_SMOKE registers a 10-block
// model and a 64 KiB checksum only.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "orvane/core/log.h"
#include "orvane/model_io/crc.h"
#include "orvane/model_io/serializer.h"
#include "tests/cpp/model_io/model_fixtures.h"

namespace {

using orvane::Model;
using orvane::Serializer;

// Tier-2 blocks of 8 tokens, 2 heads, d_attn 4, trees of up to 31 leaves,
// 100 binners: about 21 KB per block.
const Model& BlockModel(int blocks) {
  // Models are cached per block count in a function-local static map, so each size is built only
  // once; std::map keeps the returned reference valid when later sizes are inserted.
  static std::map<int, Model> cache;
  auto it = cache.find(blocks);
  if (it != cache.end()) return it->second;
  // The fixed seed gives the same model for a block count on every run, so sizes and timings
  // compare across runs.
  orvane::test_models::Lcg rng(42);
  orvane::test_models::BlockShape s;
  s.tokens = 8;
  s.heads = 2;
  s.d_attn = 4;
  s.tier = 2;
  s.token_leaves = 31;
  s.gate_leaves = 31;
  s.self_attn = true;
  Model model;
  model.config.objective = "binary";
  model.init_score = {0.1};
  for (int i = 0; i < blocks; ++i) model.blocks.push_back(orvane::test_models::MakeBlock(s, 100, rng));
  model.bin_mappers = orvane::test_models::MakeBinMappers(100, rng);
  return cache.emplace(blocks, std::move(model)).first->second;
}

std::string TempPath() {
  const char* dir = std::getenv("TMPDIR");
  // The process id in the name keeps runs started at the same time from writing one file; TMPDIR
  // is used when set, /tmp otherwise.
  return std::string(dir != nullptr ? dir : "/tmp") + "/orvane_serializer_bench_" + std::to_string(::getpid()) + ".bin";
}

void BM_SaveToBytes(benchmark::State& state) {
  const Model& model = BlockModel(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // The whole image is rebuilt on every iteration; bytes keeps the last size, which for a fixed
    // model is the same each time, and feeds both the throughput and the file_MB counter.
    auto image = Serializer::SaveToBytes(model);
    bytes = image.size();
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_LoadFromBytes(benchmark::State& state) {
  // The image is built once, outside the timed loop, so only LoadFromBytes is measured.
  const auto image = Serializer::SaveToBytes(BlockModel(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    Model m = Serializer::LoadFromBytes(image.data(), image.size());
    benchmark::DoNotOptimize(m.blocks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(image.size()) * state.iterations());
}

// Through the file system: Save writes a temporary file, flushes it to disk
// and renames it into place; Load reads the file back.
void BM_SaveFile(benchmark::State& state) {
  const Model& model = BlockModel(static_cast<int>(state.range(0)));
  const std::string path = TempPath();
  // The log level is set to warnings around the timed saves and then set to info, whatever it was
  // before.
  orvane::GlobalLogLevel() = orvane::kWarn;
  for (auto _ : state) Serializer::Save(model, path);
  orvane::GlobalLogLevel() = orvane::kInfo;
  // Bytes per iteration come from an in-memory image of the same model, built after the loop so it
  // is not timed; the temporary file is removed afterwards.
  state.SetBytesProcessed(static_cast<int64_t>(Serializer::SaveToBytes(model).size()) * state.iterations());
  std::remove(path.c_str());
}

void BM_LoadFile(benchmark::State& state) {
  const Model& model = BlockModel(static_cast<int>(state.range(0)));
  const std::string path = TempPath();
  orvane::GlobalLogLevel() = orvane::kWarn;
  // This single untimed save writes the file that every iteration then reads back.
  Serializer::Save(model, path);
  for (auto _ : state) {
    Model m = Serializer::Load(path);
    benchmark::DoNotOptimize(m.blocks.data());
  }
  orvane::GlobalLogLevel() = orvane::kInfo;
  state.SetBytesProcessed(static_cast<int64_t>(Serializer::SaveToBytes(model).size()) * state.iterations());
  std::remove(path.c_str());
}

template <uint32_t (*Crc)(const uint8_t*, size_t)>
void BM_Crc(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
  // A fixed formula fills the buffer, so both checksum variants run over the same deterministic
  // bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
  for (auto _ : state) benchmark::DoNotOptimize(Crc(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
}

// Registration runs while this namespace-scope constant is initialized, before main starts the
// benchmarks, so the environment variable can pick the sizes: 10 blocks and 65,536 checksum bytes
// in smoke mode, otherwise 1,000 blocks and 16,777,216 bytes (16 << 20).
const int kRegistered = [] {
  const bool smoke = std::getenv("ORVANE_BENCH_SMOKE") != nullptr;
  const int blocks = smoke ? 10 : 1000;
  const int64_t crc_bytes = smoke ? (64 << 10) : (16 << 20);
  benchmark::RegisterBenchmark("SaveToBytes/blocks", BM_SaveToBytes)->Arg(blocks)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("LoadFromBytes/blocks", BM_LoadFromBytes)->Arg(blocks)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SaveFile/blocks", BM_SaveFile)->Arg(blocks)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("LoadFile/blocks", BM_LoadFile)->Arg(blocks)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Crc32Slicing8/bytes", BM_Crc<orvane::model_io::Crc32>)->Arg(crc_bytes);
  benchmark::RegisterBenchmark("Crc32Bytewise/bytes", BM_Crc<orvane::model_io::Crc32Bytewise>)->Arg(crc_bytes);
  return 0;
}();

}  // namespace
