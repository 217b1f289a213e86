/*
 * Replies are put together by joining strings, with no JSON writer and no escaping, so ids and
 * URLs must already be fit for a JSON string. Both item builders fill one template, and the reply
 * builders wrap finished item texts.
 */
#include "support/hostile_replies.h"

namespace testsupport {

namespace {

std::string itemText(const std::string& id, double step, const std::string& url, const std::string& meta) {
  return R"({"id":")" + id + R"(","step":)" + std::to_string(step) +
         R"(,"request":{"method":"GET","url":")" + url + R"(","headers":{},"meta":)" + meta + "}}";
}

// nested(3) gives "[[[]]]". A depth of 0 gives no text at all, which would leave the "deep" member
// without a value.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

std::string WorkItemText(const std::string& id, double step, const std::string& url) {
  return itemText(id, step, url, R"({"bucket_id":"bucket-1","organization_id":"org-1"})");
}

std::string DeepWorkItemText(const std::string& id, double step, const std::string& url, size_t depth) {
  return itemText(id, step, url, R"({"bucket_id":"bucket-1","organization_id":"org-1","deep":)" + nested(depth) + "}");
}

std::string FetchReplyText(const std::vector<std::string>& itemTexts) {
  std::string out = R"({"data":{"items":[)";
  for (size_t i = 0; i < itemTexts.size(); ++i) out += (i ? "," : "") + itemTexts[i];
  return out + "]}}";
}

std::string DeepFetchReplyText(size_t depth) {
  return R"({"data":{"items":[],"deep":)" + nested(depth) + "}}";
}

std::string HugeFetchReplyText(const std::vector<std::string>& itemTexts, size_t bytes) {
  std::string out = FetchReplyText(itemTexts);
  out.resize(out.size() - 2);  // reopen `data`
  out += R"(,"padding":")";
  // The 3 is the closing quote and two braces. Without items the text is 31 long here, so `bytes`
  // 100 adds 66 x's: 31 + 66 + 3 = 100. A smaller `bytes` than the frame needs adds no padding.
  if (bytes > out.size() + 3) out.append(bytes - out.size() - 3, 'x');
  return out + "\"}}";
}

std::string ManyItemsReplyText(size_t count, const std::string& url) {
  std::vector<std::string> items;
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) items.push_back(WorkItemText("many-" + std::to_string(i), 1, url));
  return FetchReplyText(items);
}

}  // namespace testsupport
