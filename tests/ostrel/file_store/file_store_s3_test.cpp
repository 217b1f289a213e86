/*
 * Checks how a storage path becomes an object key, how a request's address and signing are chosen,
 * how credentials are found, and how downloads land in a disk cache. The first tests steer the
 * code through process-wide environment variables, so these are cleared around the cases that set
 * them. The ObjectStore tests share one loopback server but get a fresh cache directory per test,
 * so a cached file can come from no other test. Download counts are compared against a baseline
 * taken after the upload, once the server has had time to count it.
 */
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/file_store/file_store.h"
#include "ostrel/file_store/file_store_s3.h"
#include "support/s3rver.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBucket = "tessvale-file-cabinet-local";
constexpr const char* kServiceHost = "http://127.0.0.1:1";  // any API base URL outside the table

// A distinct valid digest per object in these tests.
std::string digest(char c) { return std::string(64, c); }

// Changes the environment of the whole process, so call it while no request is running on another
// thread. The credentials path names a missing file, which makes a lookup without variables end in
// an error.
void clearAwsEnvironment() {
  for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                           "AWS_SESSION_TOKEN", "AWS_PROFILE", "REALM"}) {
    ::unsetenv(name);
  }
  // Never the developer's own ~/.aws/credentials.
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
}

// The key is what follows the second-last slash, so "x/y/z/w" gives "z/w". Empty segments count as
// segments: "/abc" and "org/" come back whole. Without a slash there is no key, and the call
// reports an error.
TEST(GetKeyFromPath, LastTwoSegments) {
  const std::pair<std::string, std::string> cases[] = {
      {"files/org-1/abc", "org-1/abc"}, {"a/b", "a/b"}, {"x/y/z/w", "z/w"}, {"/abc", "/abc"}, {"org/", "org/"}};
  for (const auto& [path, key] : cases) {
    auto [got, err] = getKeyFromPath(path);
    EXPECT_FALSE(err) << path;
    EXPECT_EQ(got, key) << path;
  }
  EXPECT_TRUE(getKeyFromPath("abc").err);
  EXPECT_TRUE(getKeyFromPath("").err);
}

// The bucket has a capital letter to make lower-casing visible, and the key mixes characters that
// are escaped (space as %20, plus as %2B) with ones that stay (slash, tilde).
TEST(ObjectRequest, EndpointAndSigningByMode) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    bool remote;
    std::string url;
    bool signedRequest;
  };
  // A base URL ending in a slash still gives one slash before the bucket. REALM=local beats even
  // the S3 override, but on a remote agent it changes nothing.
  const Case cases[] = {
      {"AWS itself, virtual-hosted", {}, false, "https://Bkt.s3.amazonaws.com/org%201/a%2Bb~.txt", true},
      {"remote agent: unsigned", {}, true, "https://Bkt.s3.amazonaws.com/org%201/a%2Bb~.txt", false},
      {"general override, path style", {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9/"}}, false,
       "http://127.0.0.1:9/Bkt/org%201/a%2Bb~.txt", true},
      {"S3 override wins",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}, {"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:8"}},
       false, "http://127.0.0.1:8/Bkt/org%201/a%2Bb~.txt", true},
      {"development: local store, lower-case bucket", {{"REALM", "local"}, {"AWS_ENDPOINT_URL_S3", "http://x:1"}},
       false, "http://localhost:7777/bkt/org%201/a%2Bb~.txt", false},
      {"development on a remote agent: no local store, unsigned", {{"REALM", "local"}}, true,
       "https://Bkt.s3.amazonaws.com/org%201/a%2Bb~.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the last row would inherit the S3 override of the row before it and no longer
    // test the plain AWS address.
    clearAwsEnvironment();
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    ObjectRequest got = objectRequestFor("Bkt", "org 1/a+b~.txt", c.remote);
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.signedRequest, c.signedRequest);
  }
  clearAwsEnvironment();
}

TEST(AwsCredentials, EnvironmentThenSharedFileProfile) {
  testsupport::TempDir tmp;
  // The profiles vary in layout: both comment signs, spaces around the equals sign or none, an
  // indented line and a trailing blank. Values come back trimmed, with slash and plus kept.
  std::string file = tmp.Write("credentials",
                               "# comment\n[default]\naws_access_key_id = DEF\naws_secret_access_key = defsecret\n\n"
                               "[ci]\n; other\naws_access_key_id=CIKEY\n aws_secret_access_key = ci/secret+x \n"
                               "aws_session_token = tok\n[broken]\naws_access_key_id = ONLYKEY\n");
  clearAwsEnvironment();
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", file.c_str(), 1);

  // AWS_PROFILE is unset here, so the [default] section is used.
  auto def = lookupAwsCredentials();
  ASSERT_FALSE(def.err);
  EXPECT_EQ(def.value.accessKeyId, "DEF");
  EXPECT_EQ(def.value.secretAccessKey, "defsecret");

  ::setenv("AWS_PROFILE", "ci", 1);
  auto ci = lookupAwsCredentials();
  ASSERT_FALSE(ci.err);
  EXPECT_EQ(ci.value.accessKeyId, "CIKEY");
  EXPECT_EQ(ci.value.secretAccessKey, "ci/secret+x");
  EXPECT_EQ(ci.value.sessionToken, "tok");

  ::setenv("AWS_PROFILE", "broken", 1);
  // A key id without its secret is no credential, and the lookup does not fall back to the
  // complete [default] section.
  EXPECT_EQ(lookupAwsCredentials().err.text, "NoCredentialProviders: no valid providers in chain");

  ::setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "envsecret", 1);
  // AWS_PROFILE still names the broken profile, so this success can come from nothing but the
  // environment pair, which is looked at first.
  auto env = lookupAwsCredentials();
  ASSERT_FALSE(env.err);
  EXPECT_EQ(env.value.accessKeyId, "ENVKEY");
  clearAwsEnvironment();
}

// Against a real S3-compatible store on loopback.
class ObjectStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libcurl's global setup has to be done before other threads use the library, hence here,
    // ahead of the server and all requests.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Leaves s3 null, which SetUp turns into a skip for each test.
    if (!testsupport::S3rver::Installed()) return;
    s3 = std::make_unique<testsupport::S3rver>(std::vector<std::string>{kBucket});
  }
  static void TearDownTestSuite() { s3.reset(); }

  void SetUp() override {
    // The skip returns from SetUp at once, so the null s3 is not dereferenced below, and the test
    // body does not run.
    if (!s3) GTEST_SKIP() << "s3rver is not installed: run tools/setup.sh";
    clearAwsEnvironment();
    ::setenv("AWS_ENDPOINT_URL_S3", s3->Endpoint().c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  }
  void TearDown() override { clearAwsEnvironment(); }

  // Stores made in one test share cacheDir, so a second store starts with the files the first one
  // left.
  std::unique_ptr<DiskCachedS3Store> store(bool remote) {
    return NewDiskCachedS3Store(cacheDir.path().string(), 1, remote, kServiceHost);
  }

  // Stores an object and returns the server's request count for it once the PUT itself is counted.
  static size_t put(const std::string& key, const std::string& data) {
    EXPECT_TRUE(s3->Put(kBucket, key, data));
    // If the baseline were taken before the PUT was counted, the PUT would later pass for a
    // download.
    return s3->WaitServed(key, 1, 5s);
  }

  // Two overloads because a temporary result binds to the first and a named one to the second.
  static std::string read(FileReader&& f) { return f.ReadAll().value; }
  static std::string read(FileReader& f) { return f.ReadAll().value; }

  static inline std::unique_ptr<testsupport::S3rver> s3;
  testsupport::TempDir cacheDir;
};

// No credentials are set at this point, so a served request shows that remote mode needs none. The
// cache file is named by the digest, not by the object key.
TEST_F(ObjectStore, UnsignedGetOnRemoteAgentFillsTheCache) {
  ASSERT_TRUE(s3->Put(kBucket, "org-1/unsigned", "remote bytes"));
  auto files = store(true);
  auto [file, err] = files->GetFile("files/org-1/unsigned", digest('1'), true);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(read(file), "remote bytes");
  EXPECT_EQ(testsupport::ReadFile(cacheDir.File(digest('1'))), "remote bytes");
}

TEST_F(ObjectStore, SignedGetUsesTheCredentials) {
  ASSERT_TRUE(s3->Put(kBucket, "org-1/signed", "signed bytes"));
  // The store knows the access key S3RVER (it does not check the secret): a known key is served,
  // an unknown one refused, which shows the request carried a signature.
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDUNKNOWN", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);
  // One store object serves both halves of the test: it is refused, then succeeds after the
  // variables change, so credentials are looked up per call and not kept from construction.
  auto files = store(false);
  auto refused = files->GetFile("files/org-1/signed", digest('2'), false);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.text, "Couldn't retrieve key from files/org-1/signed: InvalidAccessKeyId: The AWS Access Key "
                              "Id you provided does not exist in our records., status code: 403");
  // A refusal must leave no file behind, or the next call with this digest would return it as a
  // cache hit.
  EXPECT_FALSE(fs::exists(cacheDir.File(digest('2'))));

  ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  ::setenv("AWS_SESSION_TOKEN", "session", 1);
  auto [file, err] = files->GetFile("files/org-1/signed", digest('2'), false);
  ASSERT_FALSE(err) << err.text;
  EXPECT_EQ(read(file), "signed bytes");
}

TEST_F(ObjectStore, SignedGetWithoutCredentialsFails) {
  auto files = store(false);
  // The object was never uploaded, yet the error is about credentials and not a 404: the lookup
  // comes before the request.
  EXPECT_EQ(files->GetFile("files/org-1/x", digest('3'), false).err.text,
            "Couldn't connect to bucket: NoCredentialProviders: no valid providers in chain");
}

TEST_F(ObjectStore, FailuresAreErrorsNotCrashes) {
  auto files = store(true);
  const std::pair<std::string, std::string> cases[] = {
      {"files/org-1/nope", "Couldn't retrieve key from files/org-1/nope: NoSuchKey: The specified key does not "
                           "exist., status code: 404"},
      {"noslash", "Couldn't retrieve key from noslash: no object key in storage location \"noslash\""},
  };
  // Both cases and the later calls reuse one digest, so a failure that left a cached file would
  // spoil the next result.
  for (const auto& [location, text] : cases) {
    auto [file, err] = files->GetFile(location, digest('4'), true);
    EXPECT_EQ(err.text, text);
    EXPECT_FALSE(file);
  }
  // A digest that is no digest never reaches the disk or the store.
  auto bad = files->GetFile("files/org-1/nope", "../../etc/passwd", true);
  // Used as a file name, this text would climb out of the cache directory.
  EXPECT_TRUE(bad.err);
  // Covers the two failed downloads above as well: not even a partial file may remain.
  EXPECT_TRUE(fs::is_empty(cacheDir.path()));

  ::setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:1", 1);  // nothing listens there
  auto refused = files->GetFile("files/org-1/nope", digest('4'), true);
  // A starts-with test, because the rest of the connection message comes from libcurl and may
  // vary. That the call fails at all shows the endpoint is read per request.
  EXPECT_EQ(refused.err.text.rfind("Couldn't retrieve key from files/org-1/nope: Failed to connect", 0), 0u)
      << refused.err.text;
}

TEST_F(ObjectStore, SecondGetIsServedFromDisk) {
  const size_t before = put("org-1/twice", "twice");
  auto files = store(true);
  ASSERT_FALSE(files->GetFile("files/org-1/twice", digest('5'), true).err);
  // The first download has to be counted before the cached reads, so that a later rise can be
  // blamed on them.
  ASSERT_EQ(s3->WaitServed("org-1/twice", before + 1, 5s), before + 1);

  auto [file, err] = files->GetFile("files/org-1/twice", digest('5'), true);
  ASSERT_FALSE(err);
  EXPECT_EQ(read(file), "twice");
  // A cached file also outlives the store: a new one (the next run) finds it.
  auto next = store(true);
  EXPECT_EQ(read(next->GetFile("files/org-1/twice", digest('5'), true).value), "twice");
  ASSERT_TRUE(s3->Settle());  // every request made so far is counted now
  // If the PUT left the count at 1, it is 2 here after three GetFile calls.
  EXPECT_EQ(s3->Served("org-1/twice"), before + 1);
}

TEST_F(ObjectStore, ConcurrentRequestsForOneDigestDownloadOnce) {
  // A larger body keeps the download open longer, which makes it likelier that the eight calls
  // overlap.
  const std::string content(256 * 1024, 'z');
  const size_t before = put("org-1/shared", content);
  auto files = store(true);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 8; ++i) {
    // The async policy forces real threads; the default could run the calls one after another
    // inside get(). The futures are declared after the store, so on an early return their
    // destructors wait for the threads while the store still exists.
    results.push_back(std::async(std::launch::async, [&] {
      auto [file, err] = files->GetFile("files/org-1/shared", digest('6'), true);
      return err ? "error: " + err.text : read(file);
    }));
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(r.get(), content);
  }
  ASSERT_EQ(s3->WaitServed("org-1/shared", before + 1, 5s), before + 1);
  ASSERT_TRUE(s3->Settle());  // a second download would be counted now
  EXPECT_EQ(s3->Served("org-1/shared"), before + 1);
}

TEST_F(ObjectStore, UnwritableCacheEndsTheAgent) {
  // With the object in place and a known key set, the cache directory is the one thing left that
  // can fail.
  ASSERT_TRUE(s3->Put(kBucket, "org-1/fatal", "x"));
  ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  // A path below a regular file cannot be created, whatever rights the user has.
  std::string blocker = cacheDir.Write("file", "not a directory");
  struct Case {
    std::string dir;
    bool remote;
  };
  // A missing directory is not created outside remote and development mode; on a remote agent one
  // that cannot be created is just as fatal.
  const Case cases[] = {{cacheDir.File("missing"), false}, {blocker + "/cache", true}};
  for (const auto& c : cases) {
    // The statement runs in a child process, so its exit does not end the test run. Construction
    // and GetFile are both inside, so the test holds whichever of them touches the directory
    // first.
    EXPECT_EXIT(
        {
          auto files = NewDiskCachedS3Store(c.dir, 1, c.remote, kServiceHost);
          (void)files->GetFile("files/org-1/fatal", digest('7'), c.remote);
        },
        ::testing::ExitedWithCode(1), "Accessing/Creating file cache at directory " + c.dir + " failed")
        << c.dir;
  }
}

}  // namespace
}  // namespace ostrel
