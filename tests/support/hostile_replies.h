#pragma once
// Fetch reply bodies that a hostile or broken service (or a proxy in between) could send, written as
// text so that depths far beyond what a recursive writer survives can be made in the test process.
#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// A small valid work item (GET of `url`, with the bucket and organisation ids a step needs) as JSON text.
std::string WorkItemText(const std::string& id, double step, const std::string& url);
// The same item with a member of `request.meta` nested `depth` arrays deep.
std::string DeepWorkItemText(const std::string& id, double step, const std::string& url, size_t depth);
// {"data":{"items":[<items>]}} around item texts.
std::string FetchReplyText(const std::vector<std::string>& itemTexts);
// A fetch reply whose `data` holds, besides `items`, a list nested `depth` levels deep.
std::string DeepFetchReplyText(size_t depth);
// A fetch reply of about `bytes` bytes: the items, then a `padding` text member in `data`.
std::string HugeFetchReplyText(const std::vector<std::string>& itemTexts, size_t bytes);
// A fetch reply of `count` items, each a GET of `url` with id "many-<n>".
std::string ManyItemsReplyText(size_t count, const std::string& url);

}  // namespace testsupport
