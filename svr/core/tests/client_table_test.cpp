/*
 * Pins down how the process-wide client table behaves: result codes, limits per type, 31 slots,
 * eviction, request values and control masks. Because the table is global, the fixture empties it
 * before and after a test. The Add helper makes an id, stores a fake connection under it and may
 * give it a type; the test then calls ClientManage and checks results, slots and how often the
 * connection was closed. ClientManage is called with g_csClients held, while free functions such
 * as IsEyeTrackWanted and DeleteEyeTrackClient are called with it released.
 */
#include "core/client_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

struct FakeConn : ClientConnection {
  void Close() override { ++closes; }
  // Atomic because tests read it without holding the table lock.
  std::atomic<int> closes{0};
};

class ClientTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<CritSec> lock(g_csClients);
    ClientManage::ClearAll();
  }
  void TearDown() override {
    std::lock_guard<CritSec> lock(g_csClients);
    ClientManage::ClearAll();
  }

  // Adds a connection; type < 0 leaves it unidentified.
  ConnId Add(int type = -1) {
    // Takes the table lock itself, so tests call Add before they lock g_csClients for their own
    // checks.
    const ConnId id = NewConnId();
    auto conn = std::make_shared<FakeConn>();
    // The second reference keeps the fake alive after the table drops its own, so its close count
    // can still be read.
    conns_[id] = conn;
    std::lock_guard<CritSec> lock(g_csClients);
    EXPECT_EQ(ClientManage::AddClientInfo(id, conn), 0);
    if (type >= 0) {
      // Registration has two steps: a connection enters the table unidentified and gets its type
      // afterwards.
      EXPECT_EQ(ClientManage::SetClientType(id, type), 0);
    }
    return id;
  }

  // Works only for ids made by Add; at() throws for others.
  int Closes(ConnId id) { return conns_.at(id)->closes; }

  std::map<ConnId, std::shared_ptr<FakeConn>> conns_;
};

using CM = std::lock_guard<CritSec>;

// 31 types that fill the table within the per-type limits.
std::vector<int> FullTableTypes() {
  // 10 + 10 + 5 + 6 = 31. Type 8 comes last, so a caller that pops the back frees a type whose
  // limit is one.
  std::vector<int> types;
  for (int i = 0; i < 10; ++i) types.push_back(1);
  for (int i = 0; i < 10; ++i) types.push_back(3);
  for (int i = 0; i < 5; ++i) types.push_back(2);
  for (int t : {0, 4, 5, 6, 7, 8}) types.push_back(t);
  return types;
}

TEST_F(ClientTableTest, PerTypeLimits) {
  // Indexed by type. The limits add up to 31, the number of slots, so identified clients at their
  // limits fill the table exactly.
  const int limits[9] = {1, 10, 5, 10, 1, 1, 1, 1, 1};
  for (int type = 0; type < 9; ++type) {
    for (int i = 0; i < limits[type]; ++i) Add(type);
    // Entering the table works even when the type is full; the refusal comes when the connection
    // asks for the type.
    const ConnId extra = Add();
    CM lock(g_csClients);
    EXPECT_EQ(ClientManage::SetClientType(extra, type), -3) << "type " << type;
    EXPECT_EQ(ClientManage::CountClientsOfType(type), limits[type]) << "type " << type;
    // Empties the table for the next type; otherwise the slots would run out before the later
    // limits are reached.
    ClientManage::ClearAll();
  }
}

TEST_F(ClientTableTest, SetClientTypeResults) {
  const ConnId tray = Add(7);
  const ConnId other = Add();
  CM lock(g_csClients);
  // Repeating its own type gives 1, not -3, although type 7 is already at its limit of one.
  EXPECT_EQ(ClientManage::SetClientType(tray, 7), 1);
  // 254 is what the table reports for an unidentified connection, so it cannot be requested as a
  // type.
  for (int bad : {9, 254, -1, 255}) {
    EXPECT_EQ(ClientManage::SetClientType(other, bad), -2) << bad;
    int type = 0;
    // A refused type must leave the connection as it was, still 254.
    EXPECT_EQ(ClientManage::FindClientBySocket(&type, other, 0, nullptr), 0);
    EXPECT_EQ(type, 254);
  }
  EXPECT_EQ(ClientManage::SetClientType(NewConnId(), 1), -1);
  EXPECT_EQ(ClientManage::SetClientType(NO_CONN, 1), -1);
  // The tray holds the single place for type 7. The refusal does not spoil the connection: it can
  // still take type 1 on the next line.
  EXPECT_EQ(ClientManage::SetClientType(other, 7), -3);
  EXPECT_EQ(ClientManage::SetClientType(other, 1), 0);
}

TEST_F(ClientTableTest, FullTableOfIdentifiedClientsRefusesMore) {
  for (int type : FullTableTypes()) Add(type);
  CM lock(g_csClients);
  auto conn = std::make_shared<FakeConn>();
  EXPECT_EQ(ClientManage::AddClientInfo(NewConnId(), conn), -1);
  // A refused connection is not closed by the table; that stays with the caller.
  EXPECT_EQ(conn->closes, 0);
  for (auto& [id, c] : conns_) EXPECT_EQ(c->closes, 0);
}

TEST_F(ClientTableTest, FullTableEvictsTheUnidentifiedConnectionOnce) {
  std::vector<int> types = FullTableTypes();
  types.pop_back();
  ConnId silent = NO_CONN;
  for (size_t i = 0; i < types.size(); ++i) {
    // Puts the unidentified connection among identified ones, so eviction has to find it by its
    // state and not by being first or last. With the 30 types left after pop_back it makes 31
    // entries.
    if (i == 12) silent = Add();
    Add(types[i]);
  }
  int slot = -1;
  {
    CM lock(g_csClients);
    ASSERT_EQ(ClientManage::FindClientBySocket(nullptr, silent, 0, &slot), 0);
  }
  const ConnId newer = NewConnId();
  auto conn = std::make_shared<FakeConn>();
  {
    CM lock(g_csClients);
    ASSERT_EQ(ClientManage::HasSocket(newer), -1);
    int free = 0;
    // A free slot holds NO_CONN; each comparison adds 0 or 1. A count of 0 proves that the add
    // below must evict.
    for (const ClientInfo& c : g_ClientInfoArray) free += c.socket == NO_CONN;
    ASSERT_EQ(free, 0);
    EXPECT_EQ(ClientManage::AddClientInfo(newer, conn), 0);
    int newSlot = -1;
    EXPECT_EQ(ClientManage::FindClientBySocket(nullptr, newer, 0, &newSlot), 0);
    // The newcomer takes over the very slot of the evicted connection, which is what makes the
    // late removal further down a risk.
    EXPECT_EQ(newSlot, slot);
    EXPECT_EQ(ClientManage::HasSocket(silent), -1);
  }
  EXPECT_EQ(Closes(silent), 1);
  // The evicted connection's thread ends later and tries to remove its slot:
  // the newer connection in that slot is untouched.
  {
    CM lock(g_csClients);
    // Removal goes by id, not by slot number, so the old id matches nothing once its slot has a
    // new owner.
    EXPECT_EQ(ClientManage::DeleteClientInfo(silent), -1);
    EXPECT_EQ(ClientManage::IncSendFailures(silent), -1);
    EXPECT_EQ(ClientManage::HasSocket(newer), 0);
  }
  EXPECT_EQ(conn->closes, 0);
  EXPECT_EQ(Closes(silent), 1);
}

TEST_F(ClientTableTest, IdsAreNeverReused) {
  std::set<ConnId> seen;
  for (int round = 0; round < 100; ++round) {
    const ConnId id = Add();
    EXPECT_NE(id, NO_CONN);
    // insert().second is false for a value already in the set, so a repeated id fails here even
    // though its slot was freed.
    EXPECT_TRUE(seen.insert(id).second);
    CM lock(g_csClients);
    EXPECT_EQ(ClientManage::DeleteClientInfo(id), 0);
  }
  // Ids handed out on several threads at once stay distinct.
  std::vector<std::vector<ConnId>> got(4);
  std::vector<std::thread> threads;
  for (auto& v : got) {
    threads.emplace_back([&v] {
      // Each thread fills its own vector, so the id generator is the only thing shared; the
      // vectors are read after the joins.
      for (int i = 0; i < 1000; ++i) v.push_back(NewConnId());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& v : got) {
    for (ConnId id : v) EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST_F(ClientTableTest, AddingAnIdTwiceOrNoIdFails) {
  const ConnId id = Add();
  CM lock(g_csClients);
  EXPECT_EQ(ClientManage::AddClientInfo(id, std::make_shared<FakeConn>()), -1);
  EXPECT_EQ(ClientManage::AddClientInfo(NO_CONN, std::make_shared<FakeConn>()), -1);
  // Free slots hold NO_CONN too, so a plain comparison would report one of them as a connection.
  EXPECT_EQ(ClientManage::HasSocket(NO_CONN), -1);
}

TEST_F(ClientTableTest, DeleteByTypeRemovesEveryMatchAndClosesEachOnce) {
  const ConnId a = Add(1);
  const ConnId b = Add(1);
  const ConnId tray = Add(7);
  {
    CM lock(g_csClients);
    // An int here names a client type and removes both entries of type 1; a ConnId, as used for a
    // below, names one connection.
    EXPECT_EQ(ClientManage::DeleteClientInfo(1), 0);
    EXPECT_EQ(ClientManage::DeleteClientInfo(1), -1);
    EXPECT_EQ(ClientManage::CountClientsOfType(1), 0);
    EXPECT_EQ(ClientManage::HasSocket(tray), 0);
    EXPECT_EQ(ClientManage::DeleteClientInfo(a), -1);
  }
  EXPECT_EQ(Closes(a), 1);
  EXPECT_EQ(Closes(b), 1);
  EXPECT_EQ(Closes(tray), 0);
  {
    CM lock(g_csClients);
    EXPECT_EQ(ClientManage::DeleteClientInfo(7), 0);
    EXPECT_EQ(ClientManage::DeleteClientInfo(7), -1);
    // A freed slot is not a client of type 254.
    EXPECT_EQ(ClientManage::DeleteClientInfo(254), -1);
    // Freed slots must not match a search for the unidentified type either.
    EXPECT_EQ(ClientManage::FindClientByType(254, nullptr, 0, nullptr), -1);
  }
  EXPECT_EQ(Closes(tray), 1);
}

TEST_F(ClientTableTest, FindClientByTypeBounds) {
  Add(1);
  const ConnId last = Add(4);
  CM lock(g_csClients);
  ConnId out = NO_CONN;
  int slot = -1;
  // The third argument is the slot where the search starts. The two clients sit in slots 0 and 1,
  // so starting at 2 misses type 4.
  EXPECT_EQ(ClientManage::FindClientByType(4, &out, 0, &slot), 0);
  EXPECT_EQ(out, last);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(ClientManage::FindClientByType(4, &out, 2, &slot), -1);
  // Slots run from 0 to 30: a start of 31 or -1 is a range error, -2, while 30 is legal and merely
  // finds nothing, -1.
  EXPECT_EQ(ClientManage::FindClientByType(1, &out, 31, nullptr), -2);
  EXPECT_EQ(ClientManage::FindClientByType(1, &out, -1, nullptr), -2);
  EXPECT_EQ(ClientManage::FindClientByType(1, &out, 30, nullptr), -1);
  EXPECT_EQ(ClientManage::FindClientBySocket(nullptr, last, 31, nullptr), -2);
  int type = -1;
  EXPECT_EQ(ClientManage::FindClientBySocket(&type, last, 1, nullptr), 0);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(ClientManage::FindClientBySocket(&type, last, 2, nullptr), -1);
}

TEST_F(ClientTableTest, ModuleIsNeverARequester) {
  const ConnId module = Add(5);
  {
    CM lock(g_csClients);
    // The call succeeds for the module, yet its request is left out of the counts and of both
    // wanted checks.
    EXPECT_EQ(ClientManage::SetEyeTrackRequest(module, 5, 1), 0);
    EXPECT_EQ(ClientManage::SetFilmRequest(module, 5, 1), 0);
    EXPECT_EQ(ClientManage::GetEyeTrackRequestAt(0, nullptr, nullptr), -1);
    EXPECT_EQ(ClientManage::CountLiveClients(), 0);
  }
  EXPECT_FALSE(IsEyeTrackWanted());
  EXPECT_FALSE(IsFilmWanted());

  const ConnId app = Add(1);
  const ConnId unidentified = Add();
  {
    CM lock(g_csClients);
    EXPECT_EQ(ClientManage::SetEyeTrackRequest(app, 1, 2), 0);
    EXPECT_EQ(ClientManage::SetEyeTrackRequest(app, 3, 1), -1);  // type must match too
    // Accepted for an unidentified connection as well, but the count below stays at 1, the app's.
    EXPECT_EQ(ClientManage::SetEyeTrackRequest(unidentified, 254, 1), 0);
    EXPECT_EQ(ClientManage::CountEyeTrackRequests(), 1);
    EXPECT_EQ(ClientManage::CountLiveClients(), 1);
    ConnId s = NO_CONN;
    int t = -1;
    // Returns the stored request value, here 2, not a plain success code.
    EXPECT_EQ(ClientManage::GetEyeTrackRequestAt(1, &s, &t), 2);
    EXPECT_EQ(s, app);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(ClientManage::GetEyeTrackRequestAt(2, nullptr, nullptr), -1);
    EXPECT_EQ(ClientManage::GetEyeTrackRequestAt(31, nullptr, nullptr), -2);
    // Exactly 1 counts for GetEyeTrackClientAt.
    EXPECT_EQ(ClientManage::GetEyeTrackClientAt(1, &s, &t), -2);
    EXPECT_EQ(ClientManage::GetEyeTrackClientAt(0, &s, &t), 0);
    EXPECT_EQ(s, module);
    // Out of range is -1 here and -2 means a value other than 1, whereas GetEyeTrackRequestAt uses
    // -2 for out of range.
    EXPECT_EQ(ClientManage::GetEyeTrackClientAt(31, &s, &t), -1);
    EXPECT_EQ(ClientManage::GetEyeTrackClientAt(-1, &s, &t), -1);
  }
  EXPECT_TRUE(IsEyeTrackWanted());
  EXPECT_FALSE(IsFilmWanted());
  EXPECT_EQ(ClearAllEyeTrackRequests(), 0);
  EXPECT_FALSE(IsEyeTrackWanted());
  {
    CM lock(g_csClients);
    EXPECT_EQ(ClientManage::SetFilmRequest(app, 1, 1), 0);
  }
  EXPECT_TRUE(IsFilmWanted());
  EXPECT_EQ(ClearAllFilmRequests(), 0);
  EXPECT_FALSE(IsFilmWanted());
}

TEST_F(ClientTableTest, ClientControlBits) {
  const ConnId tray = Add(7);
  const ConnId unidentified = Add();
  CM lock(g_csClients);
  uint32_t mask = 99;
  EXPECT_EQ(ClientManage::GetClientControl(tray, 7, nullptr), -2);
  EXPECT_EQ(ClientManage::GetClientControl(tray, 1, &mask), -1);
  // Bits 0 and 1 are set in turn, giving 3; clearing bit 1 with equal values then leaves 1.
  EXPECT_EQ(ClientManage::SetClientControlBit(tray, 7, 0, 1, 0), 0);  // a != b sets
  EXPECT_EQ(ClientManage::SetClientControlBit(tray, 7, 1, 0, 1), 0);
  EXPECT_EQ(ClientManage::GetClientControl(tray, 7, &mask), 0);
  EXPECT_EQ(mask, 3u);
  EXPECT_EQ(ClientManage::SetClientControlBit(tray, 7, 1, 4, 4), 0);  // a == b clears
  EXPECT_EQ(ClientManage::GetClientControl(tray, 7, &mask), 0);
  EXPECT_EQ(mask, 1u);
  // The mask has 32 bits, so 31 is the highest bit number.
  EXPECT_EQ(ClientManage::SetClientControlBit(tray, 7, 32, 0, 1), -1);
  EXPECT_EQ(ClientManage::SetClientControlBit(tray, 6, 0, 0, 1), -1);

  ConnId s = NO_CONN;
  int t = -1;
  // The first argument is a slot: 0 is the tray, 1 the unidentified connection, 5 is free and 31
  // is out of range.
  EXPECT_EQ(ClientManage::TestClientControlBit(0, 0, 0, &s, &t), 1);
  EXPECT_EQ(s, tray);
  EXPECT_EQ(t, 7);
  EXPECT_EQ(ClientManage::TestClientControlBit(0, 0, 1, nullptr, nullptr), 0);
  EXPECT_EQ(ClientManage::TestClientControlBit(0, 1, 0, nullptr, nullptr), 0);
  EXPECT_EQ(ClientManage::TestClientControlBit(1, 0, 0, nullptr, nullptr), -1);  // unidentified
  EXPECT_EQ(ClientManage::TestClientControlBit(5, 0, 0, nullptr, nullptr), -1);  // free
  EXPECT_EQ(ClientManage::TestClientControlBit(31, 0, 0, nullptr, nullptr), -2);

  // Replaces the whole mask: bit 0, set until now, is gone afterwards.
  EXPECT_EQ(ClientManage::SetClientControl(tray, 7, 2), 0);
  EXPECT_EQ(ClientManage::GetClientControl(tray, 7, &mask), 0);
  EXPECT_EQ(mask, 2u);
  EXPECT_EQ(ClientManage::SetClientControl(unidentified, 7, 2), -1);
}

TEST_F(ClientTableTest, SendFailuresAndKeepAlives) {
  const ConnId a = Add(1);
  CM lock(g_csClients);
  EXPECT_EQ(ClientManage::GetSendFailures(a), 0);
  // The 0 is a success code; the count itself comes from GetSendFailures.
  EXPECT_EQ(ClientManage::IncSendFailures(a), 0);
  EXPECT_EQ(ClientManage::IncSendFailures(a), 0);
  EXPECT_EQ(ClientManage::GetSendFailures(a), 2);
  EXPECT_EQ(ClientManage::ResetSendFailures(a), 0);
  EXPECT_EQ(ClientManage::GetSendFailures(a), 0);
  const ConnId unknown = NewConnId();
  EXPECT_EQ(ClientManage::GetSendFailures(unknown), -1);
  EXPECT_EQ(ClientManage::ResetSendFailures(unknown), -1);
  EXPECT_EQ(ClientManage::IncKeepAliveAnswers(a), 0);
  EXPECT_EQ(ClientManage::IncKeepAliveAnswers(unknown), -1);
  // The only entry of an emptied table is in slot 0, so the counter is read there directly.
  EXPECT_EQ(g_ClientInfoArray[0].keepAliveAnswers, 1);
}

TEST_F(ClientTableTest, ReconnectStartsWithoutRequests) {
  const ConnId first = Add(1);
  {
    CM lock(g_csClients);
    // Leaves a request, a mask and a failure behind, which the next client must not inherit from
    // the table.
    ClientManage::SetEyeTrackRequest(first, 1, 1);
    ClientManage::SetClientControl(first, 1, 3);
    ClientManage::IncSendFailures(first);
    ClientManage::DeleteClientInfo(first);
  }
  const ConnId second = Add(1);
  CM lock(g_csClients);
  // Starts at a value other than 0, so the check shows that the getter wrote the result.
  uint32_t mask = 9;
  EXPECT_EQ(ClientManage::GetClientControl(second, 1, &mask), 0);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(ClientManage::GetSendFailures(second), 0);
  EXPECT_EQ(ClientManage::CountEyeTrackRequests(), 0);
}

TEST_F(ClientTableTest, EyeTrackClientWrappers) {
  DeleteEyeTrackClient();  // none: only a log line
  const ConnId app = Add(1);
  const ConnId module = Add(5);
  ConnId out = NO_CONN;
  EXPECT_TRUE(GetClientOfType(5, &out));
  EXPECT_EQ(out, module);
  EXPECT_TRUE(GetClientOfType(1, nullptr));
  EXPECT_FALSE(GetClientOfType(7, &out));
  EXPECT_EQ(DeleteEyeTrackClient(), 0);
  EXPECT_EQ(Closes(module), 1);
  EXPECT_FALSE(GetClientOfType(5, nullptr));
  EXPECT_EQ(Closes(app), 0);
  CM lock(g_csClients);
  EXPECT_EQ(ClientManage::GetConnection(app).get(), conns_.at(app).get());
  EXPECT_EQ(ClientManage::GetConnection(module), nullptr);
}

TEST_F(ClientTableTest, ConcurrentAddAndRemoveKeepTheTableConsistent) {
  std::vector<std::thread> threads;
  std::atomic<int> closes{0};
  // One counter serves the short-lived connections of the four threads; it outlives them because
  // the threads are joined first.
  struct CountingConn : ClientConnection {
    explicit CountingConn(std::atomic<int>& c) : count(c) {}
    void Close() override { ++count; }
    std::atomic<int>& count;
  };
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&closes] {
      for (int i = 0; i < 500; ++i) {
        const ConnId id = NewConnId();
        {
          CM lock(g_csClients);
          // Adding and setting the type share one lock, so no other thread sees an unidentified
          // entry it could evict. At most four entries exist at once, below the limits of types 1
          // to 3.
          if (ClientManage::AddClientInfo(id, std::make_shared<CountingConn>(closes)) != 0) continue;
          ClientManage::SetClientType(id, 1 + (i % 3));
        }
        CM lock(g_csClients);
        ClientManage::DeleteClientInfo(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  CM lock(g_csClients);
  for (const ClientInfo& c : g_ClientInfoArray) EXPECT_EQ(c.socket, NO_CONN);
  // 4 threads times 500 rounds, each connection closed once by its removal.
  EXPECT_EQ(closes.load(), 2000);
}

}  // namespace
