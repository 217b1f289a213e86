/*
 * Shows the settings in force and, if the user agrees, saves them as a config file. One list of
 * settings feeds the text display, the JSON display and the file, so a new option is added in one
 * place; a flag decides whether its secrets are masked. The dialog prints the masked form, asks
 * whether to save and where, then builds the unmasked text, writes it through a temporary file and
 * wipes it from memory. A failed write is reported and start-up goes on.
 */
#include "ostrel/startup/config_dialog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/api/api.h"
#include "common/log/arg.h"
#include "common/utils/json_log_line.h"
#include "common/utils/strings.h"
#include "common/utils/utils.h"
#include "password/password.h"

namespace ostrel {
namespace {

using common::utils::Error;
using common::utils::OtherError;

// One line of the display and the file: `name=value`, or the bare name of a switch that is on.
struct Setting {
  // Not owned: it has to point to text that outlives the list, as the string literals in
  // settings() do.
  const char* name;
  common::log::Arg value;
  // Affects the text form alone, which then leaves out "=value"; the JSON form prints the value as
  // a field.
  bool flag = false;
};

// The order here is the order of the lines shown and saved. With forDisplay false the list carries
// the real token and passphrase, so it must not be printed.
std::vector<Setting> settings(const Options& o, bool forDisplay) {
  std::vector<Setting> v;
  auto add = [&v](const char* name, common::log::Arg value) { v.push_back({name, std::move(value)}); };
  add("api-host", o.apiHost);
  add("threads", o.threads);
  add("agent-id", o.agentId);
  add("team-id", o.teamId);
  if (!o.logfile.empty()) add("logfile", o.logfile);
  add("name", o.name);
  add("timeout", o.timeout);
  add("disconnect-timeout", o.disconnectTimeout);
  add("cafile", o.cafile);
  add("token", forDisplay ? common::api::maskString(o.token) : o.token);
  add("file-cache-dir", o.fileCacheDir);
  add("file-cache-size", o.fileCacheSize);
  // Left out when off, since the bare name in the file means on.
  if (o.verbose) v.push_back({"verbose", true, true});
  add("disable-dns-lookup", o.disableDnsLookup);
  add("force-h2c", o.forceH2c);
  add("use-system-certs", o.useSystemCerts);
  add("cert", o.cert);
  add("key", o.key);
  add("pass", forDisplay ? std::string(o.pass.size(), 'x') : o.pass);
  if (!o.spoolDir.empty()) add("spool-dir", o.spoolDir);
  if (o.disableSpool) v.push_back({"disable-spool", true, true});
  // Compared with a default-constructed Options, so the spool limits appear only when they differ
  // from the defaults and a saved file does not pin those.
  if (o.spoolMaxMb != Options{}.spoolMaxMb) add("spool-max-mb", o.spoolMaxMb);
  if (o.spoolMaxHours != Options{}.spoolMaxHours) add("spool-max-hours", o.spoolMaxHours);
  if (o.spoolMemoryMb != Options{}.spoolMemoryMb) add("spool-memory-mb", o.spoolMemoryMb);
  if (o.logFormat != "text") add("log-format", o.logFormat);  // a chosen format outlives the dialog
  return v;
}

// A line of the dialog in the log's JSON form, so that a reader of the JSON log meets no other kind of line.
void jsonLine(std::ostream& out, const char* level, const std::string& message, std::vector<common::log::Arg> fields = {}) {
  // The flush matters for the questions: they have to be visible before the dialog waits for an
  // answer.
  out << common::utils::JsonLogLine(level, message, fields) << "\n" << std::flush;
}

Error systemError(const std::string& op, const std::string& path, int err) {
  return OtherError(common::utils::PathErrorText(op, path, err));
}

// write may take less than it was given: of 300 bytes it may take 200, and the next round sends
// the other 100. A signal before any byte was written just repeats the call.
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

// Gives one line per setting, such as "threads=4", or the bare "verbose" for a switch.
std::string ConfigFileText(const Options& o, bool forDisplay) {
  std::string t;
  for (const Setting& s : settings(o, forDisplay)) {
    t.append(s.name);
    if (!s.flag) t.append("=").append(s.value.text);
    t.append("\n");
  }
  return t;
}

std::string ConfigDisplayJson(const Options& o) {
  std::vector<common::log::Arg> fields;
  for (const Setting& s : settings(o, true)) fields.push_back(common::log::Field(s.name, s.value));
  return common::utils::JsonLogLine("NOTICE", "Current Configuration:", fields);
}

Error WriteConfigFile(const std::string& path, const std::string& text) {
  // The file holds the account token and the key passphrase: it is created owner-only and takes the
  // place of an old file in one rename, so no reader ever sees it half written or world-readable.
  std::string dir = ".";
  // The temporary file goes in the target's own directory, because rename cannot cross file
  // systems. "conf/a.conf" gives "conf", "/a.conf" gives "/", and a bare name gives ".".
  if (size_t slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The path is empty or ends in a slash, so there is no file name to write to.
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
    // Synced before the rename, so that a power loss cannot leave the new name on contents that
    // never reached the disk.
    err = systemError("sync", path, errno);
  }
  // Closed whatever happened before; a failure here is reported only when no earlier step failed,
  // so the first cause is kept.
  if (::close(fd) != 0 && !err) err = systemError("close", path, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = systemError("rename", path, errno);
  // After a failure the old file is still in place, and the temporary one, which may hold the
  // secrets, is removed.
  if (err) ::unlink(tmp.c_str());
  return err;
}

void ShowAndSaveConfig(const Options& options, common::auth::LineReader& lines, std::ostream& out) {
  const bool json = options.logFormat == "json";
  if (json) {
    out << ConfigDisplayJson(options) << "\n";
  } else {
    out << "\nCurrent Configuration:\n" << ConfigFileText(options, true) << "\n";
  }
  out.flush();
  if (options.skipConfigfile) return;

  const std::string question = "Would you like to save these settings into a configuration file? (Y/N)";
  if (json) jsonLine(out, "NOTICE", question);
  else out << question << " " << std::flush;
  // End of input counts as an empty answer, so without anyone to reply nothing is saved.
  std::string answer = common::utils::AsciiLower(lines.ReadLine().value_or(""));
  if (answer != "y" && answer != "yes") return;

  const std::string where = "Enter a filename to save as (default: ./ostrel.conf):";
  if (json) jsonLine(out, "NOTICE", where);
  else out << where << " " << std::flush;
  std::string file = lines.ReadLine().value_or("");
  // An empty line and end of input both choose the default name in the current directory.
  if (file.empty()) file = "ostrel.conf";

  std::string text = ConfigFileText(options, false);
  Error err = WriteConfigFile(file, text);
  // Wiped before the result is looked at, so the unmasked text is cleared on success and failure
  // alike.
  password::Wipe(text);
  if (err) {
    if (json) {
      jsonLine(out, "WARN", "Unable to write config file " + file + ": " + err.text +
                                "; continuing without saving the settings", {err});
      return;
    }
    out << "\nUnable to write config file " << file << ": " << err.text << "\n"
        << "Continuing without saving the settings.\n\n"
        << std::flush;
    return;
  }
  if (json) {
    jsonLine(out, "NOTICE", "Config file written to: " + file, {common::log::Field("file", file)});
    jsonLine(out, "NOTICE", "Next time run ostrel with the option: -f " + file, {common::log::Field("file", file)});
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
