/*
 * Starts the simulator script as a child process and deals with it in two ways: files in dir carry
 * the scenario in and the port and results out, and HTTP requests read its status or give it
 * orders. The constructor waits for the port file, because Status and Control need the port.
 * WaitFor polls through Status, while Results reads just the file and so needs no answering
 * server.
 */
#include "support/simulator.h"

#include <httplib.h>

#include <fstream>
#include <stdexcept>

#include "support/eventually.h"

namespace testsupport {

using common::utils::ParseJson;
using common::utils::Value;

Simulator::Simulator(const TempDir& dir, const std::vector<Value>& items, const std::vector<std::string>& extraArgs)
    : dir(dir) {
  Value scenario = {{"items", Value::array()}};
  for (const auto& i : items) scenario["items"].push_back(i);
  const std::string portFile = dir.File("sim.port");
  std::vector<std::string> argv = {"python3", std::string(OSTREL_SOURCE_DIR) + "/tools/ostrel-sim",
                                   "--scenario", dir.Write("scenario.json", scenario.dump()),
                                   "--results", dir.File("results.jsonl"),
                                   "--port-file", portFile};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  process = std::make_unique<Process>(argv);
  // A missing file and an empty one both read as "", so either counts as not told yet and stoi
  // below gets some text.
  const bool told = Eventually([&] { return !ReadFile(portFile).empty(); }, std::chrono::seconds(10),
                               std::chrono::milliseconds(50));
  if (!told) throw std::runtime_error("the simulator did not tell its port: " + process->ErrSoFar());
  port = std::stoi(ReadFile(portFile));
}

Value Simulator::Status() const {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  auto res = c.Get("/sim/status");
  return res ? ParseJson(res->body).value : Value();
}

bool Simulator::WaitFor(const std::function<bool(const Value&)>& cond, std::chrono::milliseconds limit) const {
  return Eventually(
      [&] {
        const Value s = Status();
        // No answer gives a null status, which counts as not yet. So cond sees objects only and
        // can look up members without checking the type first.
        return s.is_object() && cond(s);
      },
      limit, std::chrono::milliseconds(50));
}

bool Simulator::Control(const Value& orders) const {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  auto res = c.Post("/sim/control", orders.dump(), "application/json");
  return res && res->status == 200;
}

std::vector<Value> Simulator::Results() const {
  std::vector<Value> out;
  // Holds one JSON value per line. A file that does not exist yet gives an empty vector, not an
  // error.
  std::ifstream in(dir.File("results.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(ParseJson(line).value);
  return out;
}

}  // namespace testsupport
