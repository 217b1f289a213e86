/*
 * Turns console answers into an account token and then into a team id. AuthorizeClient posts the
 * e-mail and password as Basic credentials and takes the token from the JSON reply; GetTeamId
 * lists the teams through the API client, which has to be configured with that token between the
 * two calls. Both read from one LineReader, whose descriptor also serves the password prompt.
 * Failures never reach the caller: each of the two returns a value or ends the process.
 */
#include "common/auth/auth.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>


#include "common/api/api.h"
#include "common/log/log.h"
#include "common/utils/base64.h"
#include "common/utils/json.h"
#include "common/utils/url.h"
#include "password/password.h"

namespace common::auth {
namespace {

using utils::Value;

// The limits multiply: three passwords with up to three sends each make at most nine requests.
// Three failed sends for one password end the process without asking for another.
constexpr int kTries = 3;     // passwords asked before giving up
constexpr int kAttempts = 3;  // sends of one sign-in request before giving up
constexpr int64_t kTimeoutSeconds = 90;

// Ends the sign-in: the message on standard output (where the dialog is), then the exit status.
[[noreturn]] void endSignIn(std::ostream& out, const std::string& line) {
  out << line << "\n" << std::flush;
  std::fflush(stdout);
  std::exit(1);
}

// The HTTP Basic credentials "Basic base64(user:password)"; the intermediate copy is wiped.
std::string basicAuth(const std::string& user, const password::SecretBytes& pass) {
  std::string plain;
  // Reserving the full length keeps the appends from reallocating, which would leave part of the
  // credentials in freed memory out of Wipe's reach. User "ann" with a 5-byte password needs 3 + 1
  // + 5 = 9 bytes.
  plain.reserve(user.size() + 1 + pass.size());
  plain.append(user).append(":").append(pass.view());
  std::string value = "Basic " + common::utils::Base64Encode(plain);
  password::Wipe(plain);
  return value;
}

void wipeAuthorization(ssl::Headers& headers) {
  for (auto& h : headers) {
    if (h.name == "Authorization") password::Wipe(h.value);
  }
}

std::string requestErrorText(const utils::Error& err) {
  if (err.urlOp.empty()) return err.text;
  return err.urlOp + " \"" + err.url + "\": " + err.text;
}

// A JSON value in the default text form the service's messages are shown in: texts bare, null as
// "<nil>", objects as map[key:value ...] with sorted keys, lists as [a b].
std::string defaultText(const Value& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return utils::JsonNumberText(v.get<double>());
  std::string out = v.is_object() ? "map[" : "[";
  bool first = true;
  // Nested values go through the same function: {"a":"x","b":[true,null]} gives map[a:x b:[true
  // <nil>]].
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += " ";
    first = false;
    if (v.is_object()) out += it.key() + ":";
    out += defaultText(*it);
  }
  return out + "]";
}

}  // namespace

// The clients live as long as the process and are never destroyed: the sign-in may end the process
// with exit() while they hold pooled connections, and tearing a pool down during exit gains nothing.
std::shared_ptr<ssl::Client> AUTH_SECURE_HTTP_CLIENT() {
  static const auto* client = new std::shared_ptr<ssl::Client>(ssl::BuildTLSClient(kTimeoutSeconds, true, false));
  return *client;
}

// A null from the builder would be kept for later calls as well, so AuthorizeClient tests the
// client before using it.
std::shared_ptr<ssl::Client> AUTH_INSECURE_HTTP_CLIENT() {
  static const auto* client = new std::shared_ptr<ssl::Client>(ssl::BuildInsecureClient(kTimeoutSeconds, true, false));
  return *client;
}

std::string AuthorizeClient(const std::string& webHost, bool bypassSSL, LineReader& lines, std::ostream& out) {
  const std::string base = webHost.empty() ? kDefaultWebHost : webHost;
  const std::string url = base + "/signin/oauth/authorize";

  out << "Sign in to your Tessvale account. If you do not have an account, sign up for free at: " << kSignUpUrl
      << "\n";
  out << "Email: " << std::flush;
  const std::string email = lines.ReadLine().value_or("");

  // One table for every try: members of an earlier reply stay unless a later reply brings them again.
  Value reply = Value::object();
  for (int attempt = 0; attempt < kTries; ++attempt) {
    out << "Password (typing will be hidden): " << std::flush;
    password::SecretBytes pass = password::getPasswd(lines.Fd());

    auto client = bypassSSL ? AUTH_INSECURE_HTTP_CLIENT() : AUTH_SECURE_HTTP_CLIENT();
    if (utils::ParseURL(url).err || !client) endSignIn(out, "Unable to complete signin request to Tessvale servers");
    ssl::Request req;
    req.method = "POST";
    req.url = url;
    req.headers.push_back({"Authorization", basicAuth(email, pass)});

    utils::Result<ssl::Response> sent;
    for (int i = 0; i < kAttempts; ++i) {
      sent = client->Do(req);
      // The result holds a request of its own; its Authorization value is wiped after each send,
      // before the next assignment replaces it. req keeps its header until the loop ends because a
      // repeat needs it.
      wipeAuthorization(sent.value.request.headers);
      if (!sent.err) break;
    }
    // This comes before the error check because endSignIn does not return.
    wipeAuthorization(req.headers);
    if (sent.err) endSignIn(out, "Unable to complete signin request to Tessvale servers:  " + requestErrorText(sent.err));

    const ssl::Response& resp = sent.value;
    auto [parsed, parseErr] = utils::ParseJson(resp.body);
    // A null body passes as a reply without members and leads to the next password; a list or a
    // bare text becomes a parse error and ends the process.
    if (!parseErr && !parsed.is_object() && !parsed.is_null()) {
      parseErr = utils::OtherError("expected a JSON object, got " + utils::JsonKindText(parsed));
    }
    if (parseErr) {
      log::Errorf("\nResponse from server: %s", resp.body);
      log::Fatalf("Unable to parse %s response from Tessvale %s", resp.status, parseErr.text);
    }
    if (parsed.is_object()) {
      for (auto it = parsed.begin(); it != parsed.end(); ++it) reply[it.key()] = it.value();
    }

    auto token = reply.find("token");
    if (token != reply.end() && !token->is_null()) {
      if (!token->is_string()) {
        endSignIn(out, "Unable to sign in: the response from Tessvale servers carries a token that is not a text");
      }
      return token->get<std::string>();
    }
    out << "Could not authenticate. Please reenter your password\n";
  }
  // Value() is null, so a missing error member prints as <nil>. The 3 in the text is a literal
  // that has to follow kTries.
  auto error = reply.find("error");
  endSignIn(out, "Unable to authenticate after 3 retries:  " + defaultText(error != reply.end() ? *error : Value()));
}

std::string GetTeamId(const std::string& apiHost, bool bypassSSL, LineReader& lines, std::ostream& out) {
  constexpr const char* kFailure = "Unable to retrieve list of teams from Tessvale API";
  auto [data, err] = api::GetTeamList(apiHost, bypassSSL);
  if (err) log::Fatalf("%s: %s", kFailure, err.text);
  if (!data) log::Fatal(kFailure);

  auto teams = data->find("teams");
  if (teams == data->end() || !teams->is_array()) log::Fatalf("%s: the account record has no list of teams", kFailure);
  if (teams->empty()) log::Fatal("No teams found for this Tessvale account: a team is required to run the agent");
  // Every entry is checked before anything is printed, so the later reads of id and name need no
  // tests. One malformed team stops the choice even if the user would have picked another.
  for (size_t i = 0; i < teams->size(); ++i) {
    const Value& team = (*teams)[i];
    bool usable = team.is_object() && team.contains("id") && team["id"].is_string() && team.contains("name") &&
                  team["name"].is_string();
    if (!usable) log::Fatalf("%s: team %d has no text id or name", kFailure, static_cast<int64_t>(i));
  }

  out << "\n";
  if (teams->size() == 1) return (*teams)[0]["id"].get<std::string>();

  for (size_t i = 0; i < teams->size(); ++i) {
    out << i << ") " << (*teams)[i]["name"].get<std::string>() << "\n";
  }
  out << "\n";
  constexpr int kQuestions = 5;
  for (int asked = 0; asked < kQuestions; ++asked) {
    out << "Select a Team: " << std::flush;
    std::optional<std::string> answer = lines.ReadLine();
    // End of input stops at once, while an empty line only uses up one of the five questions.
    if (!answer) log::Fatal("No team selected: standard input ended");
    std::optional<size_t> choice;
    try {
      size_t used = 0;
      // stoll throws on text without a number and on overflow, which leaves choice empty. used
      // marks where the digits ended, and only blanks may follow: with three teams, "2 " selects
      // index 2, while "2x", "3" and "-1" are asked again.
      long long n = std::stoll(*answer, &used, 10);
      bool rest = (*answer).find_first_not_of(" \t", used) == std::string::npos;
      if (rest && n >= 0 && static_cast<unsigned long long>(n) < teams->size()) choice = static_cast<size_t>(n);
    } catch (const std::exception&) {
    }
    if (choice) return (*teams)[*choice]["id"].get<std::string>();
    out << "Please enter the number of one of the teams above (0 to " << teams->size() - 1 << ").\n";
  }
  log::Fatalf("No team selected after %d answers that are not the number of a listed team", kQuestions);
}

}  // namespace common::auth
