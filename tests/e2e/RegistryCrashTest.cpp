// The real pxserver killed with SIGKILL in the middle of a registration and removal storm,
// ten times over: its SQLite registry must come back whole every time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "Registrations.h"
#include "TestSupport.h"
#include "soap/OrvexPlexaWSClient.h"
#include "soap/SoapMessage.h"
#include "soap/SoapWriter.h"

namespace px::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Written into the settings as i_guid and left out by the orphan query below, so the two uses must
// agree.
constexpr const char* kOwnGuid = "{0E0E0E0E-0000-4000-8000-0000000000EE}";
// Registration sends this many structures and the last query demands the same number per instance.
constexpr int kStructuresPerServer = 3;

// pxserver on a port the system picks, ended with SIGKILL.
class KillableBroker {
 public:
  explicit KillableBroker(const fs::path& exe)
      : process_({exe.string(), "--any-port", "/svc"}),
        port_(PortsOfRunningLine(process_.ReadLine(20000)).http) {}
  ~KillableBroker() { Kill(); }
  // 0 when it did not start.
  int Port() const { return port_; }
  void Kill() {
    if (killed_) return;
    process_.Signal(SIGKILL);
    process_.Wait();
    killed_ = true;
  }

 private:
  ChildProcess process_;
  const int port_;
  bool killed_ = false;
};

// Reads the result code from an answer, where 0 means done. A null answer, unreadable XML or a
// document without RESULT gives -1, so none of these counts as an acknowledgement.
int Code(const AnswerPtr& a) {
  pugi::xml_document doc;
  if (!a || !doc.load_string(DecodePayload(a->XMLDataPacket, a->Compression).c_str())) return -1;
  return doc.child("RESULT") ? doc.child("RESULT").attribute("code").as_int() : -1;
}

// The instance is part of the name, so no two instances share a structure: k = 0 and "{R3-1-0007}"
// give "S0{R3-1-0007}".
std::string StructureOf(const std::string& instance, int k) {
  return "S" + std::to_string(k) + instance;
}

TFeatureServer Registration(const std::string& instance) {
  std::vector<std::string> structures;
  for (int k = 0; k < kStructuresPerServer; ++k) structures.push_back(StructureOf(instance, k));
  return test::EncodedRegistration({.id_request = "reg-" + instance,
                                    .instance = instance,
                                    .type_guid = "{TYPE-" + instance.substr(1, 2) + "}",
                                    .type_name = "storm type",
                                    .url = "http://127.0.0.1:9/soap/IStructuresInfo",
                                    .structures = test::StructureList(structures)});
}

// What the storm's clients were told.
struct Acknowledged {
  // Guards the three sets while the client threads run.
  std::mutex mutex;
  std::set<std::string> registered;  // acknowledged and no removal sent
  std::set<std::string> removed;     // removal acknowledged
  std::set<std::string> sent;        // every instance a request named
};

std::vector<std::vector<std::string>> Query(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* st = nullptr;
  // A statement that does not compile is recorded as a failure and leaves st null. The loop is
  // then skipped, and finalizing null does nothing.
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      // SQLite's text pointer is valid until the next step, so it is copied. NULL becomes "<null>"
      // to tell it from an empty text.
      row.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  return rows;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(RegistryCrash, KilledDuringRegistrationsTheRegistryStaysWhole) {
  TempDir dir;
  const fs::path exe = dir.Path() / "pxserver";
  fs::copy_file(PX_SERVER_EXE, exe);
  std::ofstream(dir.Path() / "pxserver.ini")
      << "[PX]\ni_guid=" << kOwnGuid << "\n[PX_CONNECTION]\nSSL_port=-1\n";
  const fs::path db_path = dir.Path() / "Orvex.pxdb";

  Acknowledged acks;
  int acknowledged_total = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    KillableBroker broker(exe);
    ASSERT_GT(broker.Port(), 0);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(broker.Port()) + "/soap/OrvexPlexaWS";

    // What was acknowledged before earlier kills is still served after the restart.
    if (round > 0) {
      OrvexPlexaWSClient client(url, 10000);
      const auto list = client.GetStructuresList();
      const std::string names = list ? DecodePayload(list->XMLDataPacket, list->Compression) : "";
      for (const auto& instance : acks.registered) {
        EXPECT_NE(names.find("\"" + StructureOf(instance, 0) + "\""), std::string::npos)
            << instance;
      }
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        OrvexPlexaWSClient client(url, 5000);
        for (int i = 0; !stop.load(); ++i) {
          char id[64];
          snprintf(id, sizeof id, "{R%d-%d-%04d}", round, t, i);
          const std::string instance = id;
          {
            std::lock_guard<std::mutex> g(acks.mutex);
            acks.sent.insert(instance);
          }
          try {
            if (Code(client.SetFSAvailableStructures(Registration(instance))) != 0) continue;
            const bool remove = i % 2 == 1;
            {
              std::lock_guard<std::mutex> g(acks.mutex);
              if (!remove) acks.registered.insert(instance);
            }
            if (remove && Code(client.RemoveFS(instance)) == 0) {
              std::lock_guard<std::mutex> g(acks.mutex);
              acks.removed.insert(instance);
            }
          } catch (const std::exception&) {
            return;  // the broker is gone
          }
        }
      });
    }
    // Killed once the storm is under way (some answers came back), at a moment that differs
    // from round to round, while requests are still in flight.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(acks.mutex);
        if (acks.registered.size() + acks.removed.size() >=
            static_cast<size_t>(acknowledged_total) + 8)
          break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * round));
    broker.Kill();
    stop = true;
    for (auto& c : clients) c.join();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(Query(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    // No structure without its instance (but the broker's own row), no instance without its
    // type, and every instance with all its structures.
    EXPECT_EQ(Query(db, std::string("SELECT GUID, NAME FROM FS_STRUCTURE WHERE GUID NOT IN "
                                    "(SELECT GUID FROM FS_ADRESS) AND GUID <> '") +
                            kOwnGuid + "'"),
              Rows{});
    EXPECT_EQ(
        Query(db, "SELECT GUID FROM FS_ADRESS WHERE TYPE_GUID NOT IN (SELECT GUID FROM FS_TYPE)"),
        Rows{});
    EXPECT_EQ(Query(db,
                    "SELECT A.GUID, count(S.NAME) FROM FS_ADRESS A LEFT JOIN FS_STRUCTURE S "
                    "ON S.GUID = A.GUID GROUP BY A.GUID HAVING count(S.NAME) <> " +
                        std::to_string(kStructuresPerServer)),
              Rows{});
    std::set<std::string> present;
    for (const auto& row : Query(db, "SELECT GUID FROM FS_ADRESS")) present.insert(row[0]);
    sqlite3_close(db);

    std::lock_guard<std::mutex> g(acks.mutex);
    for (const auto& instance : acks.registered) EXPECT_TRUE(present.count(instance)) << instance;
    for (const auto& instance : acks.removed) EXPECT_FALSE(present.count(instance)) << instance;
    for (const auto& instance : present) EXPECT_TRUE(acks.sent.count(instance)) << instance;
    EXPECT_GT(acks.registered.size() + acks.removed.size(), static_cast<size_t>(acknowledged_total))
        << "the storm got requests through before the kill";
    acknowledged_total = static_cast<int>(acks.registered.size() + acks.removed.size());
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace px::test
