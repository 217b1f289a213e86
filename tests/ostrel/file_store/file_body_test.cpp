/*
 * Tests how request bodies are built from form entries that may refer to stored files. For a file
 * entry the code asks a fake File Cabinet service for the file's details, then fetches the bytes
 * from a local S3 server through a disk cache, and puts them into a multipart or binary body. A
 * file that cannot be had is reported in fileErrors while the call itself succeeds, whereas an
 * entry of the wrong shape throws. The servers and the cache directory are shared by the whole
 * suite, so files are kept apart by digest and the request log is cleared before each test.
 */
#include "ostrel/file_store/file_body.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "common/api/api.h"
#include "common/ssl/client.h"
#include "ostrel/file_store/file_store.h"
#include "support/fake_service.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using common::utils::Value;
using FileErrors = std::map<std::string, std::string>;

// This is the bucket the store picks for a base URL outside its fixed list, and the fake service's
// local address is such a URL. With another name here the stored objects would not be found.
constexpr const char* kBucket = "tessvale-file-cabinet-local";
constexpr const char* kTeam = "team-1";

// Work items and the service's answers are JSON with every number a double; the tests only need text.
Value json(const char* text) { return Value::parse(text); }

class FileBodies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libcurl's global setup comes first, before any server or client of the suite can use the
    // library.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ::unsetenv("REALM");
    common::ssl::ConfigureRootCA("", true);
    common::api::WithConfig({"file-body-token", "ostreld-agent v1.22", 2, std::chrono::seconds(30)});
    svc = std::make_unique<testsupport::FakeService>();
    cacheDir = std::make_unique<testsupport::TempDir>();
    // When s3rver is not installed the pointer stays null, and SetUp turns that into a skip
    // instead of a failure.
    if (testsupport::S3rver::Installed()) s3 = std::make_unique<testsupport::S3rver>(std::vector<std::string>{kBucket});
  }
  // The two servers are stopped here, while the cache directory stays until static objects are
  // destroyed at exit.
  static void TearDownTestSuite() {
    s3.reset();
    svc.reset();
  }

  void SetUp() override {
    // GTEST_SKIP in SetUp returns at once and keeps the test body from running, so the null s3 is
    // not dereferenced below.
    if (!s3) GTEST_SKIP() << "s3rver is not installed: run tools/setup.sh";
    ::setenv("AWS_ENDPOINT_URL_S3", s3->Endpoint().c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    // Tests count and index the recorded requests, so leftovers of an earlier test would shift
    // their results.
    svc->ClearRequests();
  }

  // A stored file: details with the File Cabinet and bytes in object storage. Each id gets its own digest,
  // so no test sees another's cached file.
  static void store(const std::string& id, const std::string& storedName, const std::string& content) {
    // The first file gets 62 times 'c' plus "11", 64 hex characters, which is the length the cache
    // demands of a digest. This holds for 89 files; the 90th would add "100" and make the digest
    // one character too long.
    std::string digest = std::string(62, 'c') + std::to_string(10 + ++stored);
    ASSERT_TRUE(s3->Put(kBucket, "org-1/" + id, content));
    // The location carries a "files/" prefix that the object key above lacks, so the code under
    // test has to strip it before asking storage.
    svc->SetFile(kTeam, id, {{"location", "files/org-1/" + id}, {"sha256", digest}, {"filename", storedName}});
  }

  // The arguments after the form are the team, an empty realm, the service's address, the flag
  // that selects the remote lookup path, the cache directory and its limit in gigabytes.
  static common::utils::Result<FileBody> multipart(const Value& form) {
    return constructMultipartBody({{"multipart_form", form}}, kTeam, "", svc->BaseUrl(), true,
                                  cacheDir->path().string(), 1);
  }
  // The binary form also expects a list, so the single entry is wrapped in an array.
  static common::utils::Result<FileBody> binary(const Value& entry) {
    return constructBinaryBody({{"binary_body", Value::array({entry})}}, kTeam, "", svc->BaseUrl(), true,
                               cacheDir->path().string(), 1);
  }

  // A content type shorter than the prefix makes substr throw, which ends the test after the
  // failed expectation has been reported.
  static std::string boundaryOf(const FileBody& b) {
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_EQ(b.contentType.rfind(prefix, 0), 0u) << b.contentType;
    return b.contentType.substr(prefix.size());
  }

  // Static because the setup runs once for the suite. The counter is never reset, so digests do
  // not repeat from one test to the next.
  static inline std::unique_ptr<testsupport::FakeService> svc;
  static inline std::unique_ptr<testsupport::TempDir> cacheDir;
  static inline std::unique_ptr<testsupport::S3rver> s3;
  static inline int stored = 0;
};

TEST_F(FileBodies, MultipartBodyBytesInListOrder) {
  // The length 13 is given because the content holds a zero byte, at which a plain C string would
  // end. A body builder that treats content as text would lose the rest.
  store("f-report", "stored.csv", std::string("id,name\n1,\0x\n", 13));
  store("f-logo", "logo.png", "\x89PNG");
  auto [body, err] = multipart(json(R"([
      {"hash": "", "name": "a", "value": "1"},
      {"hash": "", "name": "we\"ird\\", "value": "two"},
      {"hash": "f-report", "name": "upload", "filename": "report.csv", "content_type": "text/csv"},
      {"hash": "f-logo", "name": "", "content_type": ""}])"));
  ASSERT_FALSE(err) << err.text;
  EXPECT_TRUE(body.fileErrors.empty());
  const std::string b = boundaryOf(body);
  EXPECT_TRUE(std::regex_match(b, std::regex("[0-9a-f]{60}"))) << b;
  // Plain fields have their name quoted, with quotes and backslashes escaped, while file parts
  // carry name and filename without quotes. The comparison is byte for byte, so each CRLF and the
  // closing "--" count too.
  const std::string want =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=\"we\\\"ird\\\\\"\r\n\r\ntwo\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=upload; filename=report.csv\r\n"
                 "Content-Type: text/csv\r\n\r\n" + std::string("id,name\n1,\0x\n", 13) + "\r\n"
      // No name: the stored file's name stands in; no content type: octet-stream.
      "--" + b + "\r\nContent-Disposition: form-data; name=logo.png; filename=logo.png\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n\x89PNG\r\n"
      "--" + b + "--\r\n";
  EXPECT_EQ(body.body, want);

  // A fresh boundary every time.
  auto again = multipart(json(R"([{"hash": "", "name": "a", "value": "1"}])"));
  EXPECT_NE(boundaryOf(again.value), b);
}

TEST_F(FileBodies, FailedFilesBecomeErrorMapRowsAndEmptyParts) {
  store("f-unfetchable", "gone.txt", "x");
  // The object disappears from storage after the File Cabinet recorded it.
  svc->SetFile(kTeam, "f-unfetchable", {{"location", "files/org-1/never-stored"}, {"sha256", std::string(64, 'd')},
                                        {"filename", "gone.txt"}});
  // The field want is the whole error map, so an unexpected extra row fails the case as well.
  struct Case {
    const char* what;
    const char* form;
    FileErrors want;
  };
  // The row's key is the entry's file name, else the stored file's name if the lookup gave one,
  // else the field name, else "ERROR". Thus "doc" is the key when the lookup fails, but "gone.txt"
  // when only the object is missing. Two failures with one key share a single row.
  const Case cases[] = {
      {"lookup failed, file name given", R"([{"hash": "nope", "name": "doc", "filename": "a.txt"}])",
       {{"a.txt", "File Missing Error"}}},
      {"lookup failed, field name only", R"([{"hash": "nope", "name": "doc"}])", {{"doc", "File Not Selected Error"}}},
      {"lookup failed, no names", R"([{"hash": "nope", "name": "", "filename": ""}])",
       {{"ERROR", "Form Name Empty and File Not Selected Error"}}},
      {"two failures under one file name", R"([{"hash": "n1", "name": "x", "filename": "a.txt"},
                                                {"hash": "n2", "name": "y", "filename": "a.txt"}])",
       {{"a.txt", "File Missing Error"}}},
      {"object missing from storage", R"([{"hash": "f-unfetchable", "name": "doc", "filename": "mine.txt"}])",
       {{"mine.txt", "Error extracting file contents"}}},
      {"object missing, stored name used", R"([{"hash": "f-unfetchable", "name": "doc"}])",
       {{"gone.txt", "Error extracting file contents"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [body, err] = multipart(json(c.form));
    ASSERT_FALSE(err) << err.text;
    EXPECT_EQ(body.fileErrors, c.want);
    // The failed part is still there: no file name, an empty type, no content.
    const std::string b = boundaryOf(body);
    // One match is enough, so where two files fail this proves the shape of at least one of the
    // empty parts.
    EXPECT_NE(body.body.find("; filename=\r\nContent-Type: \r\n\r\n\r\n--" + b), std::string::npos) << body.body;
  }
}

// An empty hash normally means a plain text field; is_hash overrides that and forces a lookup.
TEST_F(FileBodies, IsHashMarksAFileEntryWithAnEmptyHash) {
  auto [body, err] = multipart(json(R"([{"hash": "", "is_hash": true, "name": "doc"}])"));
  ASSERT_FALSE(err);
  EXPECT_EQ(body.fileErrors, (FileErrors{{"doc", "File Not Selected Error"}}));
  auto asked = svc->Requests("GET", "/remote/files/");
  ASSERT_EQ(asked.size(), 1u);
  // The empty hash leaves the path ending in a slash. The request is really sent, and its failure
  // produces the error row.
  EXPECT_EQ(asked[0].path, "/remote/files/team-1/");
  EXPECT_EQ(asked[0].Header("Authorization"), "bearer file-body-token");
}

TEST_F(FileBodies, BinaryBody) {
  // The 11 bytes include a zero and values that are not valid UTF-8, so they come through intact
  // only if the body is handled as raw bytes.
  const std::string bytes("\0\x01\xfe\xff binary", 11);
  store("f-bin", "blob.bin", bytes);
  struct Case {
    const char* what;
    const char* entry;
    std::string body;
    std::string contentType;
    FileErrors errors;
  };
  // Without a hash the row is filed under "ERROR" even though the entry has the name "x", unlike
  // in the multipart form. On failure the body is empty and the type falls back to octet-stream.
  const Case cases[] = {
      {"stored file", R"({"hash": "f-bin", "name": "", "content_type": "image/x-test"})", bytes, "image/x-test", {}},
      {"empty content type", R"({"hash": "f-bin", "name": "", "content_type": ""})", bytes,
       "application/octet-stream", {}},
      {"no hash", R"({"hash": "", "name": "x"})", "", "application/octet-stream",
       {{"ERROR", "No hash for the binary file"}}},
      {"lookup failed", R"({"hash": "nope", "name": "", "filename": "b.bin"})", "", "application/octet-stream",
       {{"b.bin", "File Missing Error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [body, err] = binary(json(c.entry));
    EXPECT_FALSE(err);
    EXPECT_EQ(body.body, c.body);
    EXPECT_EQ(body.contentType, c.contentType);
    EXPECT_EQ(body.fileErrors, c.errors);
  }
}

TEST_F(FileBodies, MalformedEntriesAreFaults) {
  // A wrong JSON type is an exception, neither an err nor a fileErrors row, so callers must be
  // prepared to catch it.
  EXPECT_ANY_THROW((void)multipart(json(R"([{"hash": 5, "name": "x"}])")));
  EXPECT_ANY_THROW((void)multipart(json(R"(["not an object"])")));
  EXPECT_ANY_THROW((void)multipart(json(R"([{"hash": "", "name": "x", "value": 1}])")));
  EXPECT_ANY_THROW((void)binary(json(R"({"hash": "", "name": "x", "content_type": 3})")));
}

TEST_F(FileBodies, FileCabinetRequestForms) {
  svc->SetFile(kTeam, "f-ok", {{"location", "files/org-1/f-ok"}, {"sha256", std::string(64, 'e')}, {"filename", "ok"}});
  svc->SetFile(kTeam, "f-teapot", {{"location", "x"}}, 418);
  // The status is 200 but the answer holds an error field, which has to count as a failure too.
  svc->SetFile(kTeam, "f-error", {{"error", "bad token"}}, 200);
  svc->Handle("GET", "/internal/files/eu-west/f-int", [](const testsupport::RecordedRequest&) {
    return testsupport::Reply{200, R"({"location":"files/org-1/f-int","sha256":"s","filename":"int.txt"})"};
  });
  DiskCachedS3Store& files = FileStore(cacheDir->path().string(), 1, true, svc->BaseUrl());

  // With the flag true the path is built from the team and the realm "eu-west" is ignored; with
  // false it is the reverse, as the paths at the end show.
  auto ok = files.MakeFileCabinetRequest("f-ok", kTeam, "eu-west", svc->BaseUrl(), true);
  ASSERT_EQ(ok.status, 200);
  ASSERT_TRUE(ok.details);
  EXPECT_EQ((*ok.details)["filename"], "ok");

  auto internal = files.MakeFileCabinetRequest("f-int", kTeam, "eu-west", svc->BaseUrl(), false);
  EXPECT_EQ(internal.status, 200);
  ASSERT_TRUE(internal.details);
  EXPECT_EQ((*internal.details)["filename"], "int.txt");

  // Every failure reaches the caller as 500.
  for (const char* id : {"f-missing", "f-teapot", "f-error"}) {
    auto failed = files.MakeFileCabinetRequest(id, kTeam, "eu-west", svc->BaseUrl(), true);
    EXPECT_EQ(failed.status, 500) << id;
    EXPECT_FALSE(failed.details) << id;
  }
  // The error value is passed on as encoded JSON, which is why the text includes its quotation
  // marks.
  EXPECT_EQ(files.MakeFileCabinetRequest("f-error", kTeam, "", svc->BaseUrl(), true).err.text, "\"bad token\"");

  auto paths = svc->Requests("GET", "/");
  // Guards the indexing below. Just the first two entries are compared, in order of arrival, since
  // the failing lookups follow them.
  ASSERT_GE(paths.size(), 2u);
  EXPECT_EQ(paths[0].path, "/remote/files/team-1/f-ok");
  EXPECT_EQ(paths[1].path, "/internal/files/eu-west/f-int");
}

}  // namespace
}  // namespace ostrel
