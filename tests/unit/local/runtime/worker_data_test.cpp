// The data behind worker bindings, in-process on real SQLite files with a clock the test turns:
// kv paging and expiry, queue visibility and attempts, bucket versions, a worker's own SQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "local/runtime/worker_data.h"
#include "support/base64.h"
#include "support/json.h"
#include "support/test_util.h"

namespace {

using local::runtime::WorkerData;
using ::testing::HasSubstr;

// Text that does not parse fails the test here and gives a default Json, so the caller goes on
// without reading an empty result.
support::Json json(std::string_view text) {
  auto v = support::parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : support::Json();
}

// Objects come out with their keys in alphabetical order, which the expected strings below rely
// on. The "?" for a failed encoding equals none of them.
std::string text(const support::Json& v) { return support::encode(v).value_or("?"); }

class WorkerDataTest : public ::testing::Test {
 protected:
  // Declared before data_, which takes its path, and so destroyed after it.
  testutil::TempDir dir_{"vmr-worker-data"};
  std::int64_t nowMs_ = 1'800'000'000'000;
  // The clock is read through this, so adding to nowMs_ takes effect at the next call without
  // building data_ anew.
  WorkerData data_{dir_.str(), [this] { return nowMs_; }};
  // One environment id goes with every call here, so stores of the same kind differ by name alone.
  static constexpr std::int64_t kEnv = 7;
};

TEST_F(WorkerDataTest, KvListPagesByCursorInKeyOrderWithinThePrefix) {
  // The keys are written out of order to show that listing sorts them. "%" has a lower byte value
  // than the digits, so "a%" comes first, and b1 lies outside the prefix.
  for (const char* k : {"a3", "a1", "b1", "a2", "a%", "a4"})
    ASSERT_TRUE(data_.kvPut(kEnv, "cache", json(R"({"key":")" + std::string(k) + R"(","value":{"base64":"dg=="}})")));

  // The cursor is the last name handed out, and the next page starts after it. Five keys at two a
  // page give a% and a1, then a2 and a3, then a4 with a null cursor and list_complete true.
  auto first = data_.kvList(kEnv, "cache", json(R"({"prefix":"a","limit":2})"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(text(*first),
            R"({"cursor":"a1","keys":[{"expiration":null,"name":"a%"},{"expiration":null,"name":"a1"}],"list_complete":false})");
  auto second = data_.kvList(kEnv, "cache", json(R"({"prefix":"a","limit":2,"cursor":"a1"})"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(text(*second->find("keys")), R"([{"expiration":null,"name":"a2"},{"expiration":null,"name":"a3"}])");
  auto last = data_.kvList(kEnv, "cache", json(R"({"prefix":"a","limit":2,"cursor":"a3"})"));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(text(*last), R"({"cursor":null,"keys":[{"expiration":null,"name":"a4"}],"list_complete":true})");

  // "%" in a prefix is a character, not a wildcard.
  auto literal = data_.kvList(kEnv, "cache", json(R"({"prefix":"a%"})"));
  ASSERT_TRUE(literal);
  // As a wildcard, the prefix would fit all five names that begin with "a".
  EXPECT_EQ(literal->find("keys")->asArray().size(), 1u);
  // A limit past the largest allowed is an error; it is not quietly cut down.
  EXPECT_FALSE(data_.kvList(kEnv, "cache", json(R"({"limit":1001})")));
}

TEST_F(WorkerDataTest, KvEntriesExpireByTtlOrAtATime) {
  // Expirations are given in whole seconds while the test's clock counts milliseconds.
  std::int64_t now = nowMs_ / 1000;
  ASSERT_TRUE(data_.kvPut(kEnv, "cache", json(R"({"key":"ttl","value":{"base64":"MQ=="},"expiration_ttl":10})")));
  ASSERT_TRUE(data_.kvPut(kEnv, "cache",
                          json(R"({"key":"at","value":{"base64":"Mg=="},"expiration":)" + std::to_string(now + 5) + "}")));
  ASSERT_TRUE(data_.kvPut(kEnv, "cache", json(R"({"key":"keep","value":{"base64":"Mw=="}})")));

  nowMs_ += 4'000;
  EXPECT_EQ(text(*data_.kvGet(kEnv, "cache", json(R"({"key":"at"})"))), R"({"base64":"Mg=="})");
  // Exactly five seconds after the write the entry "at" is already gone: the expiration is the
  // first moment without the value, not the last one with it. The entry "ttl" goes the same way at
  // ten seconds.
  nowMs_ += 1'000;
  EXPECT_EQ(text(*data_.kvGet(kEnv, "cache", json(R"({"key":"at"})"))), "null");
  EXPECT_EQ(text(*data_.kvGet(kEnv, "cache", json(R"({"key":"ttl"})"))), R"({"base64":"MQ=="})");
  nowMs_ += 5'000;
  EXPECT_EQ(text(*data_.kvGet(kEnv, "cache", json(R"({"key":"ttl"})"))), "null");
  // Listing leaves expired entries out too, not just reading by key.
  auto listed = data_.kvList(kEnv, "cache", json("{}"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(text(*listed->find("keys")), R"([{"expiration":null,"name":"keep"}])");

  auto tooShort = data_.kvPut(kEnv, "cache", json(R"({"key":"x","value":{"base64":"MQ=="},"expiration_ttl":0})"));
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error(), "expirationTtl must be at least 1 second.");
  // A number past 64 bits is clamped rather than thrown at.
  EXPECT_TRUE(data_.kvPut(kEnv, "cache", json(R"({"key":"far","value":{"base64":"MQ=="},"expiration":1e400})")));
}

TEST_F(WorkerDataTest, QueueHidesTakenMessagesAndDropsThemAfterTheirAttempts) {
  // Each message is a JSON text inside the JSON array, and its body comes back as that text, with
  // the quotes of "one" still on it.
  ASSERT_TRUE(data_.queueSend(kEnv, "jobs", json(R"(["\"one\"","\"two\"","\"three\""])")));

  // Fewer waiting than a batch: nothing until the oldest has waited long enough.
  auto early = data_.queueTake(kEnv, "jobs", 10, 5'000, 30'000);
  ASSERT_TRUE(early) << early.error();
  EXPECT_TRUE(early->empty());
  nowMs_ += 5'000;
  // Three messages wait and two are asked for, so this batch is full whatever their age.
  auto batch = data_.queueTake(kEnv, "jobs", 2, 5'000, 30'000);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].body, R"("one")");
  EXPECT_EQ((*batch)[1].body, R"("two")");
  EXPECT_EQ((*batch)[0].attempts, 1);
  // The timestamp is the time of sending, five seconds before this take.
  EXPECT_EQ((*batch)[0].timestamp, nowMs_ - 5'000);

  // Taken messages stay hidden until the visibility time passes, then come back.
  auto rest = data_.queueTake(kEnv, "jobs", 10, 0, 30'000);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().body, R"("three")");
  // The third message is now hidden as well. The first two were taken at this same clock reading,
  // so all three come back together 30 seconds on.
  EXPECT_TRUE(data_.queueTake(kEnv, "jobs", 10, 0, 30'000)->empty());
  nowMs_ += 30'000;
  auto again = data_.queueTake(kEnv, "jobs", 10, 0, 30'000);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 3u);
  EXPECT_EQ((*again)[0].attempts, 2);
  EXPECT_EQ((*again)[2].attempts, 2);

  // Acknowledged goes; a retry under the limit comes back at once; one at the limit is dropped.
  std::string one = (*again)[0].id, two = (*again)[1].id, three = (*again)[2].id;
  // The lists are the acknowledged ids and the ids to retry, and the last argument is the most
  // attempts allowed. Message two has had two attempts of two, so it is dropped and its id
  // returned.
  auto dropped = data_.queueSettle(kEnv, "jobs", {one}, {two}, 2);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, std::vector<std::string>{two});
  // Message three has also had two attempts, but the limit here is three, so it goes back to the
  // queue and nothing is reported as dropped.
  auto settled = data_.queueSettle(kEnv, "jobs", {}, {three}, 3);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->empty());
  // The clock has not moved since the last take, so it is the retry that ended the hiding. This
  // delivery is the third attempt.
  auto back = data_.queueTake(kEnv, "jobs", 10, 0, 30'000);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front().id, three);
  EXPECT_EQ(back->front().attempts, 3);
}

TEST_F(WorkerDataTest, QueueRefusesBadBatchesWhole) {
  struct Case {
    std::string bodies;
    std::string error;
  };
  // The last body is 131072 letters and two quotes, 131074 bytes in all and so two past 128 KiB:
  // the quotes count towards the size. In the case before it, a number stands where a message's
  // text belongs.
  Case cases[] = {
      {"[]", "Send 1 to 100 messages at a time."},
      {R"(["\"ok\"", 5])", "A message must be at most 128 KiB as JSON."},
      {"[\"\\\"" + std::string(128 * 1024, 'x') + "\\\"\"]", "A message must be at most 128 KiB as JSON."},
  };
  for (const auto& c : cases) {
    auto sent = data_.queueSend(kEnv, "jobs", json(c.bodies));
    ASSERT_FALSE(sent) << c.bodies.substr(0, 40);
    EXPECT_EQ(sent.error(), c.error);
  }
  // The good message before the bad one was rolled back with it.
  nowMs_ += 60'000;
  // With a batch of one and no wait, a single message left behind would be returned here.
  EXPECT_TRUE(data_.queueTake(kEnv, "jobs", 1, 0, 1'000)->empty());
}

TEST_F(WorkerDataTest, BucketKeepsDeletedObjectsUntilRestoredOrRewritten) {
  // Gives the event of a success or the text of an error, so that one comparison covers both
  // outcomes.
  auto event = [](const local::runtime::StoreResult& r) {
    return r ? text(*r->find("event")) : "error: " + r.error();
  };
  EXPECT_EQ(event(data_.bucketPut(kEnv, "files", json(R"({"key":"a.txt","value":{"base64":"aGVsbG8="}})"))), R"("created")");
  // A millisecond between the writes lets the uploaded time below show which of them is read.
  nowMs_ += 1;
  EXPECT_EQ(event(data_.bucketPut(kEnv, "files", json(R"({"key":"a.txt","value":{"base64":"aGVsbG8h"}})"))), R"("updated")");
  auto got = data_.bucketGet(kEnv, "files", json(R"({"key":"a.txt"})"), true);
  ASSERT_TRUE(got);
  // This refers into got, which must stay in place while object is used.
  const support::Json& object = *got->find("object");
  EXPECT_EQ(text(*object.find("value")), R"({"base64":"aGVsbG8h"})");
  EXPECT_EQ(text(*object.find("size")), "6");
  EXPECT_EQ(text(*object.find("uploaded")), std::to_string(nowMs_));
  // With the last argument false, the object comes without its value: the field is absent, not
  // null.
  EXPECT_EQ(data_.bucketGet(kEnv, "files", json(R"({"key":"a.txt"})"), false)->find("object")->find("value"),
            nullptr);

  EXPECT_EQ(event(data_.bucketDelete(kEnv, "files", json(R"({"key":"a.txt"})"))), R"("deleted")");
  // Deleting what is already deleted succeeds with a null event, while restoring or renaming a
  // missing object is an error.
  EXPECT_EQ(event(data_.bucketDelete(kEnv, "files", json(R"({"key":"a.txt"})"))), "null");
  EXPECT_EQ(text(*data_.bucketGet(kEnv, "files", json(R"({"key":"a.txt"})"), true)->find("object")), "null");
  EXPECT_EQ(event(data_.bucketRestore(kEnv, "files", json(R"({"key":"a.txt"})"))), R"("restored")");
  EXPECT_EQ(event(data_.bucketRestore(kEnv, "files", json(R"({"key":"a.txt"})"))),
            "error: There is no deleted object a.txt.");

  auto renamed = data_.bucketRename(kEnv, "files", json(R"({"from":"a.txt","to":"b.txt"})"));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(text(*renamed), R"({"event":"renamed","key":"b.txt","object":null,"old_key":"a.txt"})");
  EXPECT_EQ(event(data_.bucketRename(kEnv, "files", json(R"({"from":"a.txt","to":"c.txt"})"))),
            "error: There is no object a.txt.");
  auto listed = data_.bucketList(kEnv, "files", json("{}"));
  ASSERT_TRUE(listed);
  // Neither the old name nor the deleted state of a.txt appears in the list.
  ASSERT_EQ(listed->find("object")->find("objects")->asArray().size(), 1u);
  EXPECT_EQ(text(*listed->find("object")->find("objects")->asArray().front().find("key")), R"("b.txt")");
}

TEST_F(WorkerDataTest, DatabaseRunsAWorkersSqlWithItsParametersAndScope) {
  using Call = local::runtime::DbOutcome (WorkerData::*)(std::int64_t, const std::string&, bool,
                                                           const support::Json&, std::chrono::milliseconds,
                                                           std::string&);
  // The answer's JSON text, or the error.
  auto db = [&](Call call, const char* name, bool write, std::string_view args) {
    // The call writes its JSON answer into out and returns only whether it worked, with the error
    // if not.
    std::string out;
    auto done = (data_.*call)(kEnv, name, write, json(args), std::chrono::seconds(5), out);
    return done ? out : done.error();
  };
  // A success is known by the "{" that opens its JSON, for cases where the content does not
  // matter.
  auto ok = [](const std::string& answer) { return answer.starts_with("{") ? std::string("ok") : answer; };
  // The columns have no declared type, so SQLite keeps each value in the type it was bound as, and
  // typeof below can tell them apart. 99999999999999999999 rounds to the nearest double and reads
  // back as 100000000000000000000; true is stored as 1.
  EXPECT_EQ(ok(db(&WorkerData::dbExec, "main", true, R"j({"sql":"CREATE TABLE t (a, b)"})j")), "ok");
  // Numbers keep their kind; one past 64 bits becomes a real instead of failing.
  EXPECT_EQ(db(&WorkerData::dbRun, "main", true,
               R"j({"sql":"INSERT INTO t VALUES (?1, ?2), (?3, ?4)",
                   "params":[1, 2.5, 99999999999999999999, true]})j"),
            R"({"success":true,"meta":{"changes":2,"last_row_id":2}})");
  // Columns come in the statement's order; meta tells of this call's own changes (none).
  EXPECT_EQ(db(&WorkerData::dbAll, "main", false, R"({"sql":"SELECT a, typeof(a) AS t, b FROM t ORDER BY rowid"})"),
            R"({"results":[{"a":1,"t":"integer","b":2.5},{"a":100000000000000000000,"t":"real","b":1}],)"
            R"("success":true,"meta":{"changes":0,"last_row_id":0}})");

  const std::string readOnly = "This binding is read-only; bind the database with scope write to change it.";
  EXPECT_EQ(ok(db(&WorkerData::dbRun, "main", false, R"({"sql":"DELETE FROM t"})")), readOnly);
  EXPECT_EQ(ok(db(&WorkerData::dbExec, "main", false, R"({"sql":"DELETE FROM t"})")), readOnly);
  // The binding may write here, so the refusal can only come from the parameter. Parameters are
  // counted from 1.
  EXPECT_EQ(ok(db(&WorkerData::dbAll, "main", true, R"({"sql":"SELECT ?1","params":[{"x":1}]})")),
            "Parameter 1 must be a string, number, BigInt, boolean, null or bytes.");
  EXPECT_EQ(ok(db(&WorkerData::dbAll, "main", true, R"({"sql":"  "})")), "the statement is empty");
  // Only the failure is checked, so the test does not depend on the wording of a syntax error.
  EXPECT_NE(ok(db(&WorkerData::dbAll, "main", true, R"({"sql":"SELEC 1"})")), "ok");
  // A read-only binding to a database nobody wrote yet sees an empty one.
  EXPECT_EQ(ok(db(&WorkerData::dbAll, "fresh", false, R"({"sql":"SELECT 1"})")), "ok");
}

support::Json tagged(const char* tag, std::string text) {
  support::Object o;
  o[tag] = std::move(text);
  return support::Json(std::move(o));
}

TEST_F(WorkerDataTest, KvAndBucketValuesAreBytesUpToTheirLimit) {
  // Every byte value once, including zero and bytes that are not valid UTF-8, so a store that
  // treated values as text would show.
  std::string all256;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i) all256 += static_cast<char>(i);
  support::Json value = tagged("base64", support::base64Encode(all256));
  support::Object put;
  put["key"] = "k";
  put["value"] = value;
  ASSERT_TRUE(data_.kvPut(kEnv, "cache", support::Json(put)));
  support::Object key;
  key["key"] = "k";
  EXPECT_EQ(data_.kvGet(kEnv, "cache", support::Json(key)), value);

  ASSERT_TRUE(data_.bucketPut(kEnv, "files", support::Json(put)));
  auto got = data_.bucketGet(kEnv, "files", support::Json(key), true);
  ASSERT_TRUE(got.has_value());
  const support::Json* object = got->find("object");
  EXPECT_EQ(*object->find("value"), value);
  // The size counts the decoded bytes; the base64 text of these 256 is 344 characters long.
  EXPECT_EQ(object->find("size")->numberText(), "256");

  // One byte past the limit before encoding, so it is the decoded size that is refused.
  put["value"] = tagged("base64", support::base64Encode(std::string(WorkerData::kMaxValueBytes + 1, 'x')));
  auto tooBig = data_.kvPut(kEnv, "cache", support::Json(put));
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_THAT(tooBig.error(), HasSubstr("25 MiB"));
  // A bare string is refused: a value must come as an object with its bytes under a tag.
  put["value"] = "text is not bytes";
  EXPECT_FALSE(data_.bucketPut(kEnv, "files", support::Json(put)).has_value());
}

}  // namespace
