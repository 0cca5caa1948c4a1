// Payload codec throughput on XML data packets of 1 KiB, 64 KiB and 1 MiB, next to zlib's
// own one-shot calls and a plain copy of the same bytes. All rates count payload bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

#include "codec/LZW.h"
#include "codec/PayloadCodec.h"

namespace {

using px::TCompression;

// A data packet like the registry listing: repetitive markup, varied values.
std::string XmlPacket(size_t size) {
  static const char* const kTypes[] = {"Карты", "Routing", "Addresses", "Cadastre", "Telemetry"};
  std::mt19937 rng(42);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<DATAPACKET Version=\"2.0\"><METADATA>"
      "<FIELDS><FIELD attrname=\"FS_GUID\" fieldtype=\"string\" WIDTH=\"38\"/>"
      "<FIELD attrname=\"FS_TYPE\" fieldtype=\"string\" WIDTH=\"100\"/>"
      "<FIELD attrname=\"FS_URL\" fieldtype=\"string\" WIDTH=\"255\"/>"
      "<FIELD attrname=\"STRUCTURE_NAME\" fieldtype=\"string\" WIDTH=\"100\"/></FIELDS>"
      "</METADATA><ROWDATA>\r\n";
  char guid[40];
  while (out.size() < size) {
    std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%04X-%08X%04X}", static_cast<unsigned>(rng()),
                  static_cast<unsigned>(rng() & 0xFFFF), static_cast<unsigned>(rng() & 0xFFFF),
                  static_cast<unsigned>(rng() & 0xFFFF), static_cast<unsigned>(rng()),
                  static_cast<unsigned>(rng() & 0xFFFF));
    out += "<ROW FS_GUID=\"";
    out += guid;
    out += "\" FS_TYPE=\"";
    out += kTypes[rng() % 5];
    out += "\" FS_URL=\"http://10.0.";
    out += std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + ":" +
           std::to_string(7000 + rng() % 100) + "/soap/IStructuresInfo\" STRUCTURE_NAME=\"PX_";
    out += std::to_string(rng() % 5000);
    out += "\"/>\r\n";
  }
  out.resize(size);
  return out;
}

void Encode(benchmark::State& state, TCompression c) {
  const std::string payload = XmlPacket(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(px::EncodePayload(payload, c));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

void Decode(benchmark::State& state, TCompression c) {
  const std::string payload = XmlPacket(static_cast<size_t>(state.range(0)));
  const std::string text = px::EncodePayload(payload, c);
  if (px::DecodePayload(text, c) != payload) state.SkipWithError("round trip failed");
  for (auto _ : state) benchmark::DoNotOptimize(px::DecodePayload(text, c));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
  state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(payload.size());
}

void LzwCompress(benchmark::State& state) {
  const std::string payload = XmlPacket(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    px::LZWCompress(payload, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

void LzwDecompress(benchmark::State& state) {
  const std::string payload = XmlPacket(static_cast<size_t>(state.range(0)));
  std::string packed;
  px::LZWCompress(payload, packed);
  for (auto _ : state) {
    std::string out;
    px::LZWDecompress(packed, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

void ZlibCompress2(benchmark::State& state) {
  const std::string payload = XmlPacket(static_cast<size_t>(state.range(0)));
  std::string out(compressBound(static_cast<uLong>(payload.size())), '\0');
  for (auto _ : state) {
    uLongf size = static_cast<uLongf>(out.size());
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(payload.data()), static_cast<uLong>(payload.size()),
              Z_DEFAULT_COMPRESSION);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

void ZlibUncompress(benchmark::State& state) {
  const std::string payload = XmlPacket(static_cast<size_t>(state.range(0)));
  uLongf packedSize = compressBound(static_cast<uLong>(payload.size()));
  std::string packed(packedSize, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
            reinterpret_cast<const Bytef*>(payload.data()), static_cast<uLong>(payload.size()),
            Z_DEFAULT_COMPRESSION);
  std::string out(payload.size(), '\0');
  for (auto _ : state) {
    uLongf size = static_cast<uLongf>(out.size());
    uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
               reinterpret_cast<const Bytef*>(packed.data()), packedSize);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

void Memcpy(benchmark::State& state) {
  const std::string payload = XmlPacket(static_cast<size_t>(state.range(0)));
  std::string out(payload.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
}

BENCHMARK_CAPTURE(Encode, c_Base64, TCompression::c_Base64)->Apply(Sizes);
BENCHMARK_CAPTURE(Decode, c_Base64, TCompression::c_Base64)->Apply(Sizes);
BENCHMARK_CAPTURE(Encode, c_Base64_LZ, TCompression::c_Base64_LZ)->Apply(Sizes);
BENCHMARK_CAPTURE(Decode, c_Base64_LZ, TCompression::c_Base64_LZ)->Apply(Sizes);
BENCHMARK_CAPTURE(Encode, c_Base64_ZLib, TCompression::c_Base64_ZLib)->Apply(Sizes);
BENCHMARK_CAPTURE(Decode, c_Base64_ZLib, TCompression::c_Base64_ZLib)->Apply(Sizes);
BENCHMARK(LzwCompress)->Apply(Sizes);
BENCHMARK(LzwDecompress)->Apply(Sizes);
BENCHMARK(ZlibCompress2)->Apply(Sizes);
BENCHMARK(ZlibUncompress)->Apply(Sizes);
BENCHMARK(Memcpy)->Apply(Sizes);

// A running broker's heap keeps its pages. Without this, glibc hands zlib's ~270 KB of
// state back to the kernel after every call when nothing else is allocated, and both the
// codec and zlib's own calls would be measured mostly in page faults.
const bool kHeapKept = [] {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
