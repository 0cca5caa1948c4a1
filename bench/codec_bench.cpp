// Payload codec throughput on XML data packets of 1 KiB, 64 KiB and 1 MiB, next to zlib's
// own one-shot calls and a plain copy of the same bytes. All rates count payload bytes.
// Then the SOAP side of one forwarded request (the envelope work the broker does between
// the client and the feature server) with its heap allocations counted, the XML escaper on
// its own, and the PX_INFO stamp.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "broker/ResultDocuments.h"
#include "codec/LZW.h"
#include "codec/PayloadCodec.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"
#include "xml/XmlText.h"

// Every heap allocation of the process is counted (C++ objects, pugixml's pages and zlib's
// state alike: all come through malloc), so a benchmark can report how many its iteration
// made. Relaxed atomics: the benchmarks run on one thread.
namespace {
std::atomic<long> g_allocations{0};
std::atomic<long> g_allocated_bytes{0};
void Count(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(static_cast<long>(size), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t size) {
  Count(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  Count(n * size);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  Count(size);
  return __libc_realloc(p, size);
}
}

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

// ---- The SOAP side of a forwarded request ----

// A data packet of the shape feature servers send, with Cyrillic names.
std::string DataPacket(size_t size) {
  static const char* const kNames[] = {"Гайка М8", "Bolt M10x40", "Шайба 8", "Washer 10"};
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DATAPACKET><ROWDATA>";
  for (unsigned id = 1; out.size() < size; ++id) {
    out += "<ROW ID=\"" + std::to_string(id) + "\" NAME=\"" + kNames[id % 4] + "\"/>";
  }
  out.resize(size);
  return out;
}

struct ForwardTexts {
  std::string client_request;  // SetClientRequest as a client sends it
  std::string fs_answer;       // the feature server's answer to Structures
  std::string px_info;         // the broker's stamp, encoded
};

ForwardTexts MakeForwardTexts(size_t size) {
  constexpr TCompression c = TCompression::c_Base64;
  px::TClientRequest r;
  r.StructureName = px::EncodePayload("BENCH", c);
  r.XMLDataPacket = px::EncodePayload(DataPacket(size), c);
  r.Compression = c;
  r.IDRequest = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  ForwardTexts t;
  px::SoapMessageWriter client("SetClientRequest", px::kOrvexNamespace);
  client.AddRecord("Value", &r);
  t.client_request = client.Finish();
  px::TServerAnswer a{r.XMLDataPacket, c, "fs-1", ""};
  px::SoapMessageWriter fs("StructuresResponse", px::kStructuresInfoNamespace);
  fs.AddRecord("return", &a);
  t.fs_answer = fs.Finish();
  t.px_info = px::EncodePayload(px::MakePXInfo(px::PxInfoSource{}), c);
  return t;
}

// Read the client's request, write the call of the feature server, read its answer, write the
// answer to the client: what the broker's codec does per forwarded request (the HTTP
// exchange, the registry and the log left out).
void ForwardEnvelopes(benchmark::State& state) {
  const ForwardTexts t = MakeForwardTexts(static_cast<size_t>(state.range(0)));
  size_t wire = 0;
  const long allocs_before = g_allocations.load();
  const long bytes_before = g_allocated_bytes.load();
  for (auto _ : state) {
    px::TClientRequest request;
    {
      const px::SoapMessage in(std::string(t.client_request), px::SoapMessage::OwnBuffer{});
      request = std::move(*in.ReadRecord<px::TClientRequest>(in.Param("Value")));
    }
    request.PXInfo = t.px_info;
    std::string call;
    {
      px::SoapMessageWriter w("Structures", px::kStructuresInfoNamespace);
      w.AddRecord("ClientRequest", &request);
      call = w.Finish();
    }
    std::unique_ptr<px::TServerAnswer> answer;
    {
      const px::SoapMessage in(std::string(t.fs_answer), px::SoapMessage::OwnBuffer{});
      answer = in.ReadRecord<px::TServerAnswer>(in.Result());
    }
    answer->PXInfo = t.px_info;
    px::SoapMessageWriter w("SetClientRequestResponse", px::kOrvexNamespace);
    w.AddRecord("return", answer.get());
    const std::string reply = w.Finish();
    wire = call.size() + reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - allocs_before) / n;
  state.counters["alloc_KB"] =
      static_cast<double>(g_allocated_bytes.load() - bytes_before) / n / 1024.0;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire));
}

// The escaper over the texts it mostly sees: Base64, and plain UTF-8 XML (the same data
// packet before encoding, which has markup and Cyrillic in it).
void EscapeText(benchmark::State& state, bool base64) {
  const std::string data = DataPacket(static_cast<size_t>(state.range(0)));
  const std::string text = base64 ? px::EncodePayload(data, TCompression::c_Base64) : data;
  std::string out;
  for (auto _ : state) {
    out.clear();
    px::AppendXmlText(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// The broker's PX_INFO document, as each forwarded request has it made.
void PxInfoDocument(benchmark::State& state) {
  px::PxInfoSource src;
  src.InstanceGuid = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  src.PlexaName = "Plexa";
  const long allocs_before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(px::MakePXInfo(src));
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - allocs_before) /
                             static_cast<double>(state.iterations());
}

BENCHMARK(ForwardEnvelopes)->Arg(1 << 10)->Arg(100 << 10);
BENCHMARK_CAPTURE(EscapeText, base64, true)->Arg(1 << 10)->Arg(100 << 10);
BENCHMARK_CAPTURE(EscapeText, utf8_xml, false)->Arg(1 << 10)->Arg(100 << 10);
BENCHMARK(PxInfoDocument);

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
