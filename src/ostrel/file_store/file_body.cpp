/*
 * Turns a request's form list or single binary entry into an in-memory HTTP body. A stored file
 * goes through a hash lookup, then a fetch by location and digest, then a read of the whole file;
 * plain form entries are written as text fields. Lookup, fetch and read failures are logged and
 * noted in the result's error map while building goes on, so a body can be returned with entries
 * in that map. Callers must check the map as well as the returned error.
 */
#include "ostrel/file_store/file_body.h"

#include "common/log/log.h"
#include "common/utils/utils.h"
#include "ostrel/file_store/file_store.h"

namespace ostrel {

namespace {

using common::utils::Error;
using common::utils::Value;
using FileErrorMap = std::map<std::string, std::string>;

constexpr const char* kDefaultContentType = "application/octet-stream";
constexpr const char* kCabinetLookupFailed = "There was an error retrieving details from File Cabinet";
constexpr const char* kStorageFetchFailed = "There was an error retrieving file from s3";
// The error map receives this text for fetch and read failures; the two texts above go to the log.
constexpr const char* kExtractFailed = "Error extracting file contents";

// An optional text member: absent gives "", present with another type is a fault of the work item.
std::string optionalText(const Value& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::string() : it->get<std::string>();
}

// An entry counts as a file when its hash is non-empty or `is_hash` is the boolean true. With an
// empty hash and `is_hash` true it still takes the file path, so the outcome is a per-file error
// or a file part, not a text field. `hash` itself must be present as a string, since `at` throws
// otherwise.
bool isFileEntry(const Value& entry) {
  if (!entry.at("hash").get<std::string>().empty()) return true;
  auto isHash = entry.find("is_hash");
  return isHash != entry.end() && isHash->is_boolean() && isHash->get<bool>();
}

// An empty `content_type` is treated like an absent one.
std::string contentTypeOf(const Value& entry) {
  std::string type = optionalText(entry, "content_type");
  return type.empty() ? kDefaultContentType : type;
}

// The per-file error of a failed File Cabinet lookup.
void addLookupError(const Value& entry, FileErrorMap& errors) {
  // The key falls back from file name to form field to "ERROR". With filename "a.pdf" the map gets
  // "a.pdf" -> "File Missing Error"; with no filename and name "doc" it gets "doc" -> "File Not
  // Selected Error". Entries sharing a key overwrite one another, so the last failure wins.
  std::string filename = optionalText(entry, "filename");
  if (!filename.empty()) {
    errors[filename] = "File Missing Error";
    return;
  }
  std::string name = entry.at("name").get<std::string>();
  if (!name.empty()) {
    errors[name] = "File Not Selected Error";
  } else {
    errors["ERROR"] = "Form Name Empty and File Not Selected Error";
  }
}

// The key of a file that could not be fetched: the name the file would have been sent under, else the
// form field, else "ERROR".
std::string fetchErrorKey(const std::string& fileName, const Value& entry) {
  if (!fileName.empty()) return fileName;
  std::string name = entry.at("name").get<std::string>();
  return name.empty() ? "ERROR" : name;
}

struct StoredFile {
  FileReader file;
  std::string storedName;  // the File Cabinet's `filename`
};

// Looks `entry`'s hash up and opens the file; records the per-file error and returns nothing on failure.
std::optional<StoredFile> openStoredFile(DiskCachedS3Store& store, const Value& entry, const std::string& teamId,
                                         const std::string& region, const std::string& host, bool isRemoteOstrel,
                                         FileErrorMap& errors) {
  std::string hash = entry.at("hash").get<std::string>();
  FileCabinetAnswer answer = store.MakeFileCabinetRequest(hash, teamId, region, host, isRemoteOstrel);
  // Any one of these signs means there are no usable details, and the dereference below relies on
  // the last of them.
  if (answer.status == 500 || answer.status == 404 || answer.err || !answer.details) {
    common::log::Error(kCabinetLookupFailed);
    addLookupError(entry, errors);
    return std::nullopt;
  }
  const Value& details = *answer.details;
  // Unlike optionalText, this reads a member of the wrong type as "", so an odd answer from the
  // service becomes a per-file error instead of an exception.
  auto text = [&](const char* key) {
    auto it = details.find(key);
    return it != details.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  StoredFile stored{FileReader(), text("filename")};
  // The entry's own filename takes precedence over the stored one. The choice made here serves the
  // error key; callers choose again from `storedName` when they need the name.
  std::string fileName = optionalText(entry, "filename");
  if (fileName.empty()) fileName = stored.storedName;
  // An answer without a usable location or digest cannot be fetched; the store rejects it.
  auto [file, err] = store.GetFile(text("location"), text("sha256"), isRemoteOstrel);
  if (err) {
    common::log::Error(kStorageFetchFailed);
    errors[fetchErrorKey(fileName, entry)] = kExtractFailed;
    return std::nullopt;
  }
  stored.file = std::move(file);
  return stored;
}

std::string randomBoundary() { return common::utils::RandomHex(30); }

// A multipart/form-data writer over an in-memory body (RFC 2046, RFC 7578): "--boundary" before each
// part, CRLF line ends, "--boundary--" at the end.
class MultipartWriter {
 public:
  // Keeps a reference to `body`, which must outlive the writer and stay in place until close().
  MultipartWriter(std::string& body, std::string boundary) : body(body), boundary(std::move(boundary)) {}

  void startPart(const std::vector<std::pair<std::string, std::string>>& headers) {
    // The CRLF in front of a later delimiter ends the previous part's content, so content is
    // appended without a line end of its own. With boundary "b" and one field x=1 the body is --b,
    // CRLF, the header line, CRLF, an empty line, 1, CRLF, --b--, CRLF.
    body += first ? "--" : "\r\n--";
    first = false;
    body += boundary;
    body += "\r\n";
    for (const auto& [name, value] : headers) body += name + ": " + value + "\r\n";
    // The blank line ends the headers; whatever is appended to the body next is the part's
    // content.
    body += "\r\n";
  }

  // A text field: the name is quoted, with quotes and backslashes escaped.
  void writeField(const std::string& name, const std::string& value) {
    std::string escaped;
    for (char c : name) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    startPart({{"Content-Disposition", "form-data; name=\"" + escaped + "\""}});
    body += value;
  }

  void close() {
    // With no part written there is no content to end, and the body is just the closing delimiter.
    if (!first) body += "\r\n";
    body += "--" + boundary + "--\r\n";
  }

 private:
  std::string& body;
  std::string boundary;
  bool first = true;
};

}  // namespace

common::utils::Result<FileBody> constructMultipartBody(const Value& request, const std::string& teamId,
                                                       const std::string& region, const std::string& host,
                                                       bool isRemoteOstrel, const std::string& fileCacheDir,
                                                       int64_t fileCacheSize) {
  FileBody out;
  std::string boundary = randomBoundary();
  // Without a boundary no part can be delimited, so this is the one failure that gives up the
  // whole body through the returned error.
  if (boundary.empty()) {
    common::log::Error("There was an error creating multipart body");
    return {{}, common::utils::OtherError("There was an error creating multipart body")};
  }
  DiskCachedS3Store& store = FileStore(fileCacheDir, fileCacheSize, isRemoteOstrel, host);
  MultipartWriter writer(out.body, boundary);

  for (const Value& entry : request.at("multipart_form")) {
    if (!isFileEntry(entry)) {
      writer.writeField(entry.at("name").get<std::string>(), entry.at("value").get<std::string>());
      continue;
    }
    // These stay empty when the file cannot be had. The part is written all the same, with an
    // empty file name, an empty content type and no content, so the form keeps its number and
    // order of parts.
    std::string fileName;
    std::string partType;
    std::string content;
    if (auto stored = openStoredFile(store, entry, teamId, region, host, isRemoteOstrel, out.fileErrors)) {
      auto [bytes, readErr] = stored->file.ReadAll();
      fileName = optionalText(entry, "filename");
      if (fileName.empty()) fileName = stored->storedName;
      if (readErr) {
        common::log::Error(kStorageFetchFailed);
        out.fileErrors[fetchErrorKey(fileName, entry)] = kExtractFailed;
        // Cleared after it has served as the error key, so that a failed read yields the same
        // empty part as a failed lookup.
        fileName.clear();
      } else {
        partType = contentTypeOf(entry);
        content = std::move(bytes);
      }
    }
    std::string name = entry.at("name").get<std::string>();
    // A nameless file part takes the file name as its field name; after a failure both can be
    // empty.
    if (name.empty()) name = fileName;
    // The service's form: name and file name inserted as they are, unquoted.
    writer.startPart({{"Content-Disposition", "form-data; name=" + name + "; filename=" + fileName},
                      {"Content-Type", partType}});
    // Goes straight into the body the writer refers to, and must directly follow startPart.
    out.body += content;
  }
  writer.close();
  out.contentType = "multipart/form-data; boundary=" + boundary;
  // Moved out after close(), because the writer works on `out.body` until then.
  return {std::move(out), {}};
}

common::utils::Result<FileBody> constructBinaryBody(const Value& request, const std::string& teamId,
                                                    const std::string& region, const std::string& host,
                                                    bool isRemoteOstrel, const std::string& fileCacheDir,
                                                    int64_t fileCacheSize) {
  FileBody out;
  // Entries after the first are ignored; an empty list makes `at` throw.
  const Value& entry = request.at("binary_body").at(0);
  if (isFileEntry(entry)) {
    DiskCachedS3Store& store = FileStore(fileCacheDir, fileCacheSize, isRemoteOstrel, host);
    if (auto stored = openStoredFile(store, entry, teamId, region, host, isRemoteOstrel, out.fileErrors)) {
      auto [bytes, readErr] = stored->file.ReadAll();
      if (readErr) {
        common::log::Errorf("There was an error while reading binary file, err: %s", readErr);
        std::string fileName = optionalText(entry, "filename");
        out.fileErrors[fetchErrorKey(fileName.empty() ? stored->storedName : fileName, entry)] = kExtractFailed;
      } else {
        out.body = std::move(bytes);
      }
    }
  } else {
    common::log::Error("No hash for the binary file");
    out.fileErrors["ERROR"] = "No hash for the binary file";
  }
  // Set on failure too, so a failed file gives an empty body with a content type and an entry in
  // `fileErrors`.
  out.contentType = contentTypeOf(entry);
  return {std::move(out), {}};
}

}  // namespace ostrel
