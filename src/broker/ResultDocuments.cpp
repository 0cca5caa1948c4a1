/*
 * Builds XML texts with pugixml and packs them into answer records. The document builders start
 * from NewDocument, append one root element and end in DocumentText, which yields UTF-8 bytes.
 * MakePXInfoAt serves two paths: MakePXInfo gives it the current time, while PxInfoStamp::Shared
 * gives it the second under which a thread keeps the encoded text. MakeAnswer and Shared both pass
 * text through ToUtf8Payload and then EncodePayload. The only changing state is the id counter and
 * each thread's stamps, so no lock is taken here.
 */
#include "broker/ResultDocuments.h"

#include <Poco/UUIDGenerator.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "logging/Log.h"
#include "util/Text.h"

namespace px {

namespace {

// The position is the code, so entries must stay in the order of ResultCode: inserting one in the
// middle would shift the texts of all codes after it.
constexpr std::array<ResultMessage, 9> kResultMessages = {{
    {"No Errors", "Ошибок нет"},
    {"undefined error", "Неизвестная ошибка"},
    {"Previously registered server", "Произошла попытка повторной регистрации сервера"},
    {"FS is not available", "Нет доступного Feature Server для структуры"},
    {"No registered structures", "Нет ни одной доступной структуры"},
    {"Empty parameter", "Не все данные заполнены"},
    {"Error deleting FS", "Ошибка при удалении Feature Server"},
    {"Request to FS error", "Ошибка при обращении к Feature Server"},
    {"Internal PX error", "Внутренняя ошибка Plexa Server"},
}};

pugi::xml_document NewDocument() {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  return doc;
}

// The raw format adds no indentation or line breaks.
std::string DocumentText(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// localtime_r fills the caller's own tm; localtime would share one static buffer between request
// threads.
std::tm LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

const ResultMessage& ResultMessages(ResultCode code) {
  const auto index = static_cast<size_t>(code);
  // An out-of-range code falls back to entry 1: 9 is past the end, and -1 becomes a huge size_t,
  // so both read "undefined error".
  return kResultMessages[index < kResultMessages.size() ? index : 1];
}

std::string MakeResult(ResultCode Code, const std::string& InstanceGuid) {
  const auto& m = ResultMessages(Code);
  auto doc = NewDocument();
  auto root = doc.append_child("RESULT");
  root.append_attribute("code") = static_cast<int>(Code);
  // A string_view promises no terminating zero, hence the temporary string; pugixml copies the
  // characters before it dies.
  root.append_attribute("message") = std::string(m.Message).c_str();
  root.append_child("INFO").append_attribute("instance_guid") = InstanceGuid.c_str();
  root.append_child("DETAIL_MESSAGE").text() = std::string(m.Detail).c_str();
  return DocumentText(doc);
}

namespace {

// The time is a parameter so that Shared can stamp a text with exactly the second it is kept
// under.
std::string MakePXInfoAt(const PxInfoSource& src, const std::tm& tm) {
  auto doc = NewDocument();
  auto root = doc.append_child("PX_INFO");
  auto value = [&](const char* name, const std::string& v) {
    root.append_child(name).append_attribute("value") = v.c_str();
  };
  value("InstanceGUID", src.InstanceGuid);
  value("TypeGUID", src.TypeGUID);
  value("Name", src.PlexaName);
  value("DefaultCompression", std::string(EnumName(src.Compression)));
  value("VersionDB", src.DatabaseVersion);
  value("WorkDB", src.WorkDB);
  auto timeout = root.append_child("Timeout");
  timeout.append_attribute("ConnectTimeout") = src.ConnectTimeout;
  timeout.append_attribute("ReceiveTimeout") = src.ReceiveTimeout;
  timeout.append_attribute("SendTimeout") = src.SendTimeout;
  char dts[80];
  // tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 print as 2025-01. The
  // local time is written without a zone offset.
  std::snprintf(dts, sizeof dts, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  value("DTS", dts);
  return DocumentText(doc);
}

}  // namespace

std::string MakePXInfo(const PxInfoSource& src) {
  return MakePXInfoAt(src, LocalNow());
}

std::uint64_t PxInfoStamp::NextId() {
  // Ids start at 1, so the owner 0 of a thread's fresh stamps matches no object. Relaxed order is
  // enough, because only uniqueness matters.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// A thread's stamps of the current second, for one PxInfoStamp.
struct ThreadStamps {
  std::uint64_t owner = 0;
  std::time_t second = 0;
  TCompression answers{};
  std::array<std::shared_ptr<const std::string>, 3> encoded;  // by TCompression
};

}  // namespace

std::shared_ptr<const std::string> PxInfoStamp::Shared(
    TCompression c, TCompression answers, const std::function<PxInfoSource()>& source) {
  // One set per thread, used by all PxInfoStamp objects: when two objects alternate on a thread,
  // each call drops the other's texts.
  thread_local ThreadStamps stamps;
  const std::time_t now = std::time(nullptr);
  // A change of object, second or described compression makes all kept encodings stale. The reset
  // gives up only this thread's references; callers still holding a text keep it alive.
  if (stamps.owner != id_ || stamps.second != now || stamps.answers != answers) {
    stamps.owner = id_;
    stamps.second = now;
    stamps.answers = answers;
    for (auto& e : stamps.encoded) e.reset();
  }
  // Slots are filled on demand, one per requested encoding; at() throws for a value beyond the
  // three slots.
  std::shared_ptr<const std::string>& text = stamps.encoded.at(static_cast<size_t>(c));
  if (!text) {
    // Reuses now instead of reading the clock again, which could already show the next second. If
    // source() or the encoding throws, the slot stays empty and the next call tries again.
    std::tm tm{};
    localtime_r(&now, &tm);
    text = std::make_shared<const std::string>(
        EncodePayload(ToUtf8Payload(MakePXInfoAt(source(), tm)), c));
  }
  return text;
}

AnswerPtr MakeAnswer(const std::string& Text, const std::string& ID, TCompression C,
                     const PxInfoSource& src, Log* log) {
  auto answer = std::make_unique<TServerAnswer>();
  try {
    // Compression and identifier are set before the steps that may throw, so a record returned
    // after a caught failure still carries both.
    answer->Compression = C;
    answer->IDRequest = ID;
    answer->PXInfo = EncodePayload(ToUtf8Payload(MakePXInfo(src)), C);
    answer->XMLDataPacket = EncodePayload(ToUtf8Payload(Text), C);
  } catch (const std::exception& e) {
    if (log)
      log->Error(e, "PX Setings", "Function - \"Set Answer\". Request (" + LogText(ID) + ")");
  }
  return answer;
}

std::string NewRequestID() {
  return "{" + ToUpperAscii(Poco::UUIDGenerator::defaultGenerator().createRandom().toString()) +
         "}";
}

std::string MakeStructuresList(const std::vector<std::string>& names) {
  auto doc = NewDocument();
  auto root = doc.append_child("Structures");
  for (const auto& name : names) {
    root.append_child("Structure").append_attribute("name") = name.c_str();
  }
  return DocumentText(doc);
}

std::string MakeSelfPacket(const std::string& InstanceGuid, const std::string& dataPacket) {
  auto doc = NewDocument();
  auto root = doc.append_child("PACKET");
  auto info = root.append_child("FS_INFO");
  info.append_attribute("instance_guid") = InstanceGuid.c_str();
  info.append_attribute("fstype_guid") = InstanceGuid.c_str();
  auto table = info.append_child("TABLE");
  table.append_attribute("name") = std::string(kSelfStructure).c_str();
  std::tm tm = LocalNow();
  char date[48];
  // Day first here, unlike the DTS of PX_INFO: 5 March 2025 gives 05.03.2025.
  std::snprintf(date, sizeof date, "%.2d.%.2d.%.4d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  table.append_attribute("last_update") = date;
  auto dataset = root.append_child("DATAOUT").append_child("DATASET");
  dataset.append_attribute("name") = "STRUCTURES";

  pugi::xml_document packet;
  auto res = packet.load_buffer(dataPacket.data(), dataPacket.size(),
                                pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  if (!res)
    throw std::runtime_error(std::string("Data packet is not readable: ") + res.description());
  auto dp = packet.child("DATAPACKET");
  if (!dp) throw std::runtime_error("Data packet has no DATAPACKET element");
  // A deep copy, since the parsed nodes belong to packet and end with it. Taking only the
  // DATAPACKET element also leaves the packet's own XML declaration out of the result.
  dataset.append_copy(dp);
  return DocumentText(doc);
}

std::string PayloadForLog(std::string_view bytes) {
  std::string out;
  // Exact for valid input, only a start otherwise, as each bad byte grows to three: 41 FF 42
  // becomes "A", U+FFFD, "B", 3 bytes in and 5 out.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Each byte that starts no valid sequence becomes one U+FFFD.
    const Utf8Step step = DecodeUtf8(bytes);
    if (step.Valid) {
      out.append(bytes.substr(0, step.Length));
      bytes.remove_prefix(step.Length);
    } else {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace px
