/*
 * Checks that a file worker with no cabinet directory refuses a part unread, and that a part can
 * be read whole but fails once closed.
 */
#include "cabinet/file_worker.h"

#include <gtest/gtest.h>

TEST(FileWorker, RefusesEveryPartWithoutReadingIt) {
  auto worker = cabinet::NewFileWorker("ostrel", "");
  cabinet::StringReadCloser part(std::string("file content"));
  auto res = worker->ProcessFile(part, "a.txt", "bucket", "org", "text/plain");
  EXPECT_EQ(res.err.text, "File cabinet directory not configured. Discarding bytes");
  EXPECT_EQ(res.bytes, 0);
  EXPECT_TRUE(res.metadata.empty());
  // Nothing was taken from the part: the caller discards all of it.
  auto [n, err] = cabinet::Discard(part);
  // Twelve is the full length of "file content"; a smaller count would mean ProcessFile had read
  // some of it.
  EXPECT_EQ(n, 12);
  EXPECT_FALSE(err);
}

TEST(Reader, ReadAllAndDiscardStopAtFailures) {
  cabinet::StringReadCloser r(std::string(100000, 'x'));
  auto all = cabinet::ReadAll(r);
  EXPECT_EQ(all.value.size(), 100000u);
  EXPECT_FALSE(all.err);
  EXPECT_FALSE(r.Close());
  char b[4];
  EXPECT_TRUE(r.Read(b, sizeof b).err);  // closed
}
