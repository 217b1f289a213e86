#include "ostrel/startup/config_dialog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/api/api.h"
#include "common/utils/strings.h"
#include "common/utils/utils.h"
#include "password/password.h"

namespace ostrel {
namespace {

using common::utils::Error;
using common::utils::OtherError;

const char* boolText(bool b) { return b ? "true" : "false"; }

Error systemError(const std::string& op, const std::string& path, int err) {
  return OtherError(common::utils::PathErrorText(op, path, err));
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}


}  // namespace

std::string ConfigFileText(const Options& o, bool forDisplay) {
  std::string t;
  auto line = [&t](const char* name, const std::string& value) { t.append(name).append("=").append(value).append("\n"); };
  line("api-host", o.apiHost);
  line("threads", std::to_string(o.threads));
  line("agent-id", o.agentId);
  line("team-id", o.teamId);
  if (!o.logfile.empty()) line("logfile", o.logfile);
  line("name", o.name);
  line("timeout", std::to_string(o.timeout));
  line("disconnect-timeout", o.disconnectTimeout);
  line("cafile", o.cafile);
  line("token", forDisplay ? common::api::maskString(o.token) : o.token);
  line("file-cache-dir", o.fileCacheDir);
  line("file-cache-size", std::to_string(o.fileCacheSize));
  if (o.verbose) t.append("verbose\n");
  line("disable-dns-lookup", boolText(o.disableDnsLookup));
  line("force-h2c", boolText(o.forceH2c));
  line("use-system-certs", boolText(o.useSystemCerts));
  line("cert", o.cert);
  line("key", o.key);
  line("pass", forDisplay ? std::string(o.pass.size(), 'x') : o.pass);
  if (!o.spoolDir.empty()) line("spool-dir", o.spoolDir);
  if (o.disableSpool) t.append("disable-spool\n");
  if (o.spoolMaxMb != Options{}.spoolMaxMb) line("spool-max-mb", std::to_string(o.spoolMaxMb));
  if (o.spoolMaxHours != Options{}.spoolMaxHours) line("spool-max-hours", std::to_string(o.spoolMaxHours));
  if (o.spoolMemoryMb != Options{}.spoolMemoryMb) line("spool-memory-mb", std::to_string(o.spoolMemoryMb));
  if (o.logFormat != "text") line("log-format", o.logFormat);  // a chosen format outlives the dialog
  return t;
}

Error WriteConfigFile(const std::string& path, const std::string& text) {
  // The file holds the account token and the key passphrase: it is created owner-only and takes the
  // place of an old file in one rename, so no reader ever sees it half written or world-readable.
  std::string dir = ".";
  if (size_t slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (base.empty()) return OtherError("open " + path + ": is a directory");
  std::string tmp = dir + "/." + base + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return systemError("open", path, errno);
  Error err;
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    err = systemError("chmod", path, errno);
  } else if (!writeAll(fd, text)) {
    err = systemError("write", path, errno);
  } else if (::fsync(fd) != 0) {
    err = systemError("sync", path, errno);
  }
  if (::close(fd) != 0 && !err) err = systemError("close", path, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = systemError("rename", path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

void ShowAndSaveConfig(const Options& options, common::auth::LineReader& lines, std::ostream& out) {
  out << "\nCurrent Configuration:\n" << ConfigFileText(options, true) << "\n";
  out.flush();
  if (options.skipConfigfile) return;

  out << "Would you like to save these settings into a configuration file? (Y/N) " << std::flush;
  std::string answer = common::utils::AsciiLower(lines.ReadLine().value_or(""));
  if (answer != "y" && answer != "yes") return;

  out << "Enter a filename to save as (default: ./ostrel.conf): " << std::flush;
  std::string file = lines.ReadLine().value_or("");
  if (file.empty()) file = "ostrel.conf";

  std::string text = ConfigFileText(options, false);
  Error err = WriteConfigFile(file, text);
  password::Wipe(text);
  if (err) {
    out << "\nUnable to write config file " << file << ": " << err.text << "\n"
        << "Continuing without saving the settings.\n\n"
        << std::flush;
    return;
  }
  const std::string stars(56, '*');
  out << "\nConfig file written to: " << file << "\n\n"
      << stars << "\n"
      << "Next time run ostrel with the option:\n\t -f " << file << "\n"
      << stars << "\n"
      << std::flush;
}

}  // namespace ostrel
