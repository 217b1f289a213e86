#include "ostrel/spool/result_spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/utils/utils.h"
#include "ostrel/metrics/agent_metrics.h"
#include "ostrel/spool/spool_name.h"
#include "ostrel/upload/upload_request.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ostrel::ResultSpool;
using ::testing::HasSubstr;
using ostrel::SpoolLimits;
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;

std::string gz(const std::string& json) { return ostrel::Gzip(json).value; }

// A spool of the agent of team "t".
std::shared_ptr<ResultSpool> open(const std::string& dir, SpoolLimits limits = {}) {
  auto [spool, err] = ResultSpool::Open(dir, "t", limits);
  EXPECT_FALSE(err) << err.text;
  return spool;
}

// The files in `dir` but the log of first sends, which is there while a spool has the directory open.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (!e.is_directory() && e.path().filename() != ostrel::FirstSendLog::kName)
      out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SpoolName, RoundTripsAndEscapesTeams) {
  const std::string teams[] = {"sim-team", "0f8fad5b-d9cb-469f-a165-70867728950e", "../../etc", "a b/c.d%", "ü"};
  for (const auto& team : teams) {
    auto name = ostrel::SpoolFileName({1765800000123456789, 42, team});
    ASSERT_TRUE(name) << team;
    EXPECT_EQ(name->find('/'), std::string::npos) << *name;
    EXPECT_EQ(name->find(".."), std::string::npos) << *name;
    auto back = ostrel::ParseSpoolFileName(*name);
    ASSERT_TRUE(back) << *name;
    EXPECT_EQ(back->team, team);
    EXPECT_EQ(back->createdNanos, 1765800000123456789);
    EXPECT_EQ(back->seq, 42u);
  }
  EXPECT_LT(*ostrel::SpoolFileName({5, 999999, "t"}), *ostrel::SpoolFileName({6, 0, "t"}));  // oldest first
  EXPECT_FALSE(ostrel::SpoolFileName({1, 0, std::string(300, 'x')}));
}

TEST(SpoolName, RefusesNamesItDidNotMake) {
  const char* foreign[] = {"notes.txt",
                           "01765800000123456789-000001.team.gz.bak",
                           "1765800000123456789-000001.team.gz",     // 19 digits
                           "01765800000123456789-00001.team.gz",     // 5-digit sequence
                           "01765800000123456789-000001..gz",        // no team
                           "01765800000123456789-000001.a%2.gz",     // broken escape
                           "01765800000123456789-000001.a%2f.gz",    // lower-case escape
                           "01765800000123456789-000001.%41.gz",     // escaped plain letter
                           "01765800000123456789-000001.a.b.gz",     // unescaped dot
                           "0176580000012345678x-000001.team.gz"};
  for (const char* name : foreign) EXPECT_FALSE(ostrel::ParseSpoolFileName(name)) << name;
}

TEST(ResultSpool, KeepsExactlyTheBodyUntilDeliveredAndAcrossARestart) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  const std::string first = gz(R"([{"id":"a","step":1}])"), second = gz(R"([{"id":"b","step":2}])");
  std::string firstName, secondName;
  {
    auto spool = open(dir);
    firstName = spool->Add("t", first).value;
    secondName = spool->Add("t", second).value;
    ASSERT_FALSE(firstName.empty());
    EXPECT_EQ(ReadFile(dir + "/" + firstName), first);  // what zcat reads is what was sent
    EXPECT_EQ(testsupport::Gunzip(ReadFile(dir + "/" + secondName)), R"([{"id":"b","step":2}])");
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(spool->ParkedCount(), 0u);  // both are being sent
  }
  auto spool = open(dir);  // the next start: both wait for the replay, oldest first
  EXPECT_EQ(spool->ParkedCount(), 2u);
  auto a = spool->TakeOldestParked();
  auto b = spool->TakeOldestParked();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->name, firstName);
  EXPECT_EQ(a->team, "t");
  EXPECT_FALSE(spool->TakeOldestParked());
  EXPECT_EQ(spool->Read(b->name).value, second);

  spool->Delivered(a->name);
  spool->Refused(b->name, 400, R"({"error":"bad"})");
  EXPECT_TRUE(namesIn(dir).empty());
  EXPECT_EQ(namesIn(dir + "/rejected"), std::vector<std::string>{secondName});
  EXPECT_EQ(spool->Count(), 0u);
}

TEST(ResultSpool, MovesAsideWhatIsNotAWholeBatchAndKeepsAnInterruptedWhole) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  fs::create_directories(dir);
  const int64_t now = common::utils::NowUnixNanos();
  auto name = [now](int64_t n) { return *ostrel::SpoolFileName({now + n, 0, "t"}); };
  const std::string whole = gz(R"([{"id":"x"}])");
  tmp.Write("spool/" + name(1), whole);                                  // kept
  tmp.Write("spool/" + name(2), whole.substr(0, whole.size() - 3));     // truncated
  tmp.Write("spool/" + name(3), gz(R"({"not":"an array"})"));            // foreign content
  tmp.Write("spool/" + name(4), whole + "trailing");                     // altered
  tmp.Write("spool/" + name(5), R"([{"plain":"json"}])");                // not gzip
  tmp.Write("spool/." + name(6) + ".tmp", whole);                        // write interrupted
  tmp.Write("spool/." + name(7) + ".tmp", whole.substr(0, 10));          // interrupted early
  tmp.Write("spool/notes.txt", "hello");                                                  // foreign name
  tmp.Write("outside.gz", whole);
  fs::create_symlink(tmp.File("outside.gz"), dir + "/" + name(8));     // link out
  fs::create_directory(dir + "/" + name(9));                            // a directory
  const std::string otherTeam = *ostrel::SpoolFileName({now + 10, 0, "OTHER"});
  tmp.Write("spool/" + otherTeam, whole);  // a whole batch of another team: never sent with this token

  LogCapture logs;
  auto spool = open(dir);
  EXPECT_EQ(logs.Count("[WARN]", "Result spool: moved"), 9u) << logs.All();
  EXPECT_EQ(logs.Count("[WARN]", "a batch of the team OTHER, not of this agent's team t"), 1u) << logs.All();
  EXPECT_EQ(spool->ParkedCount(), 2u);
  EXPECT_EQ(spool->TakeOldestParked()->name, name(1));
  EXPECT_EQ(spool->TakeOldestParked()->name, name(6));
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{name(1), name(6)}));
  EXPECT_EQ(namesIn(dir + "/aside").size(), 8u);  // the ninth is the directory
  EXPECT_TRUE(fs::exists(dir + "/aside/" + otherTeam));
  EXPECT_TRUE(fs::exists(tmp.File("outside.gz")));  // a link is moved, its target never touched
}

TEST(ResultSpool, DropsTheOldestBeyondItsLimitsWithOneWarning) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  fs::create_directories(dir);
  const std::string body = gz(R"([{"id":"x"}])");
  const int64_t now = common::utils::NowUnixNanos();
  const int64_t day = int64_t{86400} * 1000000000;
  for (int n = 0; n < 3; ++n) tmp.Write("spool/" + *ostrel::SpoolFileName({now - (10 - n) * day, 0, "t"}), body);
  tmp.Write("spool/" + *ostrel::SpoolFileName({now - day, 0, "t"}), body);
  {
    LogCapture logs;
    auto spool = open(dir, {int64_t{1} << 30, std::chrono::hours(24 * 7)});
    EXPECT_EQ(spool->Count(), 1u);
    auto warned = logs.Matching("[WARN]", "over its limits");
    ASSERT_EQ(warned.size(), 1u) << logs.All();
    EXPECT_NE(warned[0].find("dropped the 3 oldest batches"), std::string::npos) << warned[0];
  }
  LogCapture logs;
  auto spool = open(dir, {static_cast<int64_t>(body.size() * 2), std::chrono::hours(24 * 7)});
  std::vector<std::string> added;
  for (int n = 0; n < 3; ++n) added.push_back(spool->Add("t", body).value);
  EXPECT_EQ(spool->Count(), 2u);
  EXPECT_EQ(spool->Bytes(), static_cast<int64_t>(body.size() * 2));
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{added[1], added[2]}));
  EXPECT_EQ(logs.Count("[WARN]", "dropped the 1 oldest batches"), 2u) << logs.All();
}

TEST(ResultSpool, AnUnwritableSpoolIsLoggedOnceAndRecoveryOnce) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  auto spool = open(dir);
  const std::string moved = tmp.File("moved");
  fs::rename(dir, moved);
  fs::remove_all(moved);  // the directory the spool holds open is gone: nothing can be created in it
  LogCapture logs;
  for (int n = 0; n < 3; ++n) EXPECT_FALSE(spool->Add("t", gz("[]")).err);  // held in memory instead
  EXPECT_EQ(logs.Count("[ERROR]", "cannot be written"), 1u) << logs.All();
  EXPECT_EQ(spool->Count(), 3u);
}

TEST(ResultSpool, OpenFailsWhenTheDirectoryCannotBeMadeOrAnotherSpoolHoldsIt) {
  TempDir tmp;
  tmp.Write("file", "x");
  auto [spool, err] = ResultSpool::Open(tmp.File("file/spool"), "t");
  EXPECT_TRUE(err);
  EXPECT_FALSE(spool);

  const std::string dir = tmp.File("spool");
  auto held = open(dir);
  const std::string name = held->Add("t", gz("[]")).value;
  auto second = ResultSpool::Open(dir, "t");
  EXPECT_EQ(second.err.kind, common::utils::ErrorKind::File);
  EXPECT_THAT(second.err.text, HasSubstr("in use by another agent"));
  EXPECT_FALSE(second.value);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{name});  // the holder's batch is left alone
  held.reset();
  EXPECT_EQ(open(dir)->ParkedCount(), 1u);  // free again once the holder is gone
}

TEST(ResultSpool, WhatAFullDiskWillNotTakeWaitsInMemoryWithinItsBoundUntilTheDiskTakesIt) {
  testsupport::SmallDisk disk(256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  const std::string dir = disk.Dir() + "/spool";
  const std::string body = gz(R"([{"id":"a"},{"id":"b"},{"id":"c"}])");
  SpoolLimits limits;
  limits.maxMemoryBytes = static_cast<int64_t>(body.size() * 2);
  auto spool = open(dir, limits);
  disk.Fill(0);
  LogCapture logs;
  const uint64_t droppedBefore = ostrel::Metrics().DroppedResults();
  std::vector<std::string> names;
  for (int n = 0; n < 3; ++n) {
    auto added = spool->Add("t", body);
    ASSERT_FALSE(added.err) << added.err.text;
    names.push_back(added.value);
  }
  EXPECT_TRUE(namesIn(dir).empty()) << "nothing reached the disk";
  EXPECT_EQ(spool->Count(), 2u);  // the oldest went beyond the memory bound
  EXPECT_EQ(logs.Count("[ERROR]", "cannot be written, results are kept in memory"), 1u) << logs.All();
  EXPECT_EQ(logs.Count("[ERROR]", "dropped the 3 oldest results"), 1u) << logs.All();
  EXPECT_EQ(ostrel::Metrics().DroppedResults() - droppedBefore, 3u);
  EXPECT_EQ(spool->Read(names[1]).value, body);  // a held batch is sent from memory
  EXPECT_EQ(spool->ResultsInMemory(), 6u);

  spool->FlushMemory();  // the disk is still full
  EXPECT_TRUE(namesIn(dir).empty());
  disk.Free();
  spool->FlushMemory();
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{names[1], names[2]}));
  EXPECT_EQ(ReadFile(dir + "/" + names[2]), body);
  EXPECT_EQ(spool->ResultsInMemory(), 0u);
  EXPECT_EQ(logs.Count("[NOTICE]", "can be written again"), 1u) << logs.All();
  spool->Delivered(names[1]);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{names[2]});
}

}  // namespace

namespace {

// What the batcher's pending file holds when a run was killed, and what the next start makes of it: one
// parked batch with the newest whole body, or nothing, with the rest set aside.
TEST(ResultSpool, PendingResultsAKilledRunLeftBecomeABatchAtTheNextStart) {
  const std::string a = gz(R"([{"id":"p","step":1}])"), b = gz(R"([{"id":"p","step":1},{"id":"p","step":2}])");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string adopted;  // "" for none
    size_t aside;
  };
  const Case cases[] = {
      {"pending file", {{"pending.t.gz", a}}, a, 0},
      {"whole newer temp file", {{"pending.t.gz", a}, {".pending.t.gz.tmp", b}}, b, 0},
      {"torn temp file", {{"pending.t.gz", a}, {".pending.t.gz.tmp", b.substr(0, b.size() / 2)}}, a, 1},
      {"torn pending file", {{"pending.t.gz", a.substr(0, 9)}}, "", 1},
      {"another team's pending file", {{"pending.OTHER.gz", a}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string dir = tmp.File("spool");
    fs::create_directories(dir);
    for (const auto& [name, body] : c.files) tmp.Write("spool/" + name, body);
    auto spool = open(dir);
    ASSERT_TRUE(spool);
    EXPECT_EQ(namesIn(dir + "/aside").size(), c.aside);
    if (c.adopted.empty()) {
      EXPECT_EQ(spool->Count(), 0u);
      EXPECT_TRUE(namesIn(dir).empty()) << ::testing::PrintToString(namesIn(dir));
      continue;
    }
    auto batch = spool->TakeOldestParked();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->team, "t");
    EXPECT_EQ(spool->Read(batch->name).value, c.adopted);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{batch->name});  // the pending file is gone
  }
}

// As a kill leaves them: the pending results and a batch in its first send come back, each a batch of
// its own; a batch settled before the kill does not.
TEST(ResultSpool, PendingResultsAndBatchesInTheirFirstSendSurviveAKill) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  const std::string a = gz(R"([{"id":"p","step":1}])"), b = gz(R"([{"id":"p","step":2}])");
  {
    auto spool = open(dir);
    ASSERT_FALSE(spool->KeepPending(a));
    ASSERT_FALSE(spool->KeepPending(b));
    EXPECT_EQ(ReadFile(dir + "/pending.t.gz"), b);  // replaced whole, no temporary file left
    spool->ClearPending();
    EXPECT_FALSE(fs::exists(dir + "/pending.t.gz"));

    const uint64_t delivered = spool->LogFirstSend("t", a), inFlight = spool->LogFirstSend("t", b);
    ASSERT_NE(delivered, 0u);
    ASSERT_NE(inFlight, 0u);
    spool->FirstSendSettled(delivered);
    ASSERT_FALSE(spool->KeepPending(a));
    EXPECT_EQ(spool->Count(), 0u);  // no batch file: the service answering costs none
  }
  auto spool = open(dir);
  EXPECT_EQ(spool->ParkedCount(), 2u);
  EXPECT_EQ(spool->Read(spool->TakeOldestParked()->name).value, b);  // the older first
  EXPECT_EQ(spool->Read(spool->TakeOldestParked()->name).value, a);
  EXPECT_EQ(namesIn(dir).size(), 2u) << ::testing::PrintToString(namesIn(dir));
  EXPECT_EQ(ReadFile(dir + "/inflight.log"), "");  // the last run's log is gone, a new one started
}

// A record cut short by a kill ends what is read of the log; the whole records before it count, but
// for a batch that has a file of its own already.
TEST(ResultSpool, ALogOfFirstSendsCutShortKeepsItsWholeRecords) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  const std::string a = gz(R"([{"id":"l","step":1}])"), b = gz(R"([{"id":"l","step":2}])");
  auto record = [](int id, const std::string& body) {
    return "+" + std::to_string(id) + " 1 " + std::to_string(body.size()) + "\nt" + body;
  };
  fs::create_directories(dir);
  const std::string c = gz(R"([{"id":"l","step":3}])");
  const std::string filed = *ostrel::SpoolFileName({common::utils::NowUnixNanos(), 0, "t"});
  tmp.Write("spool/" + filed, c);  // a kill came after this batch's own file, before the log's mark
  tmp.Write("spool/inflight.log",
            record(1, a) + record(2, b) + "-2\n" + record(4, c) + record(3, a).substr(0, 20));
  auto spool = open(dir);
  ASSERT_EQ(spool->ParkedCount(), 2u);  // the file, and the one unsettled whole record
  EXPECT_EQ(spool->Read(spool->TakeOldestParked()->name).value, c);
  EXPECT_EQ(spool->Read(spool->TakeOldestParked()->name).value, a);
  EXPECT_TRUE(namesIn(dir + "/aside").empty());
}

}  // namespace
