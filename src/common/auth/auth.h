#pragma once
// Interactive sign-in to the service and team choice, run once during start-up on the main thread.
#include <iostream>
#include <memory>
#include <string>

#include "common/auth/line_reader.h"
#include "common/ssl/client.h"

namespace common::auth {

// Public addresses of the sign-in (settings of the build): where new users sign up, and the web base
// URL used when the web-host option is empty (the same default as the option's).
inline constexpr const char* kSignUpUrl = "https://app.tessvale.com/signup";
inline constexpr const char* kDefaultWebHost = "https://app.tessvale.com";

// Sign-in clients (verifying / not verifying the service's certificate): 90 s time-out, transparent
// compression, environment proxies honoured. Built on first use, shared afterwards.
std::shared_ptr<ssl::Client> AUTH_SECURE_HTTP_CLIENT();
std::shared_ptr<ssl::Client> AUTH_INSECURE_HTTP_CLIENT();

// Signs the user in with the e-mail address (read from `lines`) and the hidden password (read from the
// terminal behind lines.Fd()) against "<webHost>/signin/oauth/authorize" and returns the account token.
// Prompts and messages go to `out`. Ends the process on failure (exit status 1; 2 when there is no
// terminal for the password). webHost empty: the default web base URL.
std::string AuthorizeClient(const std::string& webHost, bool bypassSSL, LineReader& lines,
                            std::ostream& out = std::cout);

// Lists the account's teams (GetTeamList of the API client, which must already be configured with the
// token) and returns the chosen team's id: the only team without a question, otherwise the number the
// user answers on `lines`. Ends the process with a message when no team can be chosen.
std::string GetTeamId(const std::string& apiHost, bool bypassSSL, LineReader& lines,
                      std::ostream& out = std::cout);

}  // namespace common::auth
