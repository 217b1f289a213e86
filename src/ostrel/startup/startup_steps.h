#pragma once
// The steps of start-up that hand over to other parts of the agent, in the order Run calls them. Each
// reads and fills the StartupContext.
#include <memory>
#include <optional>
#include <string>

#include "common/ssl/client.h"
#include "common/utils/signals.h"
#include "ostrel/startup/options.h"

namespace ostrel {

struct StartupState;  // what the later steps create (queue, batcher, manager); defined in startup_steps.cpp

struct StartupContext {
  explicit StartupContext(Options& o) : options(o) {}
  Options& options;
  bool bypassSSL = false;
  std::string versionString;
  std::optional<common::ssl::CertKeyPair> localClientCertKeyPair;
  std::string hostName;
  std::string ipAddress;
  std::string installDir;
  std::shared_ptr<common::utils::SignalChannel> signalChannel;
  std::shared_ptr<StartupState> state;
};

// "spool" beside the file cache directory: where result batches wait for the service by default.
std::string DefaultSpoolDir(const std::string& fileCacheDir);

// The short name of the operating system the agent is built for ("linux", "darwin").
std::string HostOs();

void PrepareLineReader(StartupContext& ctx);            // the reader the prompts use
void BuildLocalClientCertificate(StartupContext& ctx);  // cert/key/pass; stops start-up on a bad pair
void SignIn(StartupContext& ctx);                       // interactive sign-in; sets options.token
void ConfigureApiClient(StartupContext& ctx);           // stops on an empty token or threads < 1
void ChooseTeam(StartupContext& ctx);                   // interactive team choice; sets options.teamId
void ShowAndOfferToSaveConfig(StartupContext& ctx);     // display and save dialog
void ReadHostIdentity(StartupContext& ctx);             // host name, outbound address, install dir
void CreateRequestQueue(StartupContext& ctx);
void OpenResultSpool(StartupContext& ctx);              // puts the result spool in front of the queue
void CreateBatcher(StartupContext& ctx);
void CreateManager(StartupContext& ctx);
void LaunchStatusServer(StartupContext& ctx);           // when the debug option is set; stops on a busy port
void StopStatusServer(StartupContext& ctx);             // last before the process ends
void BindMetricsAddress(StartupContext& ctx);           // when metrics-listen is set; stops on a bad address
void LaunchMetricsServer(StartupContext& ctx);          // serves on the bound address
void StopMetricsServer(StartupContext& ctx);            // after the manager's orderly stop
void RunManager(StartupContext& ctx);                   // returns after an orderly shutdown

}  // namespace ostrel
