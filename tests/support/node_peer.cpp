#include "support/node_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::string PeersDir() { return std::string(QRN_TEST_SOURCE_DIR) + "/peers"; }

std::string FindNode() {
  if (const char* env = std::getenv("QRN_NODE"); env && *env) return env;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    for (const char* name : {"node", "nodejs"}) {
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string NodePeer::Missing() {
  if (FindNode().empty()) return "node is not installed (scripts/deps.sh installs it)";
  struct stat st;
  if (::stat((PeersDir() + "/node_modules").c_str(), &st) != 0)
    return "the test peers' packages are missing: run scripts/deps.sh (npm ci in tests/peers)";
  return {};
}

NodePeer::NodePeer(const std::string& script, std::vector<std::string> args,
                   std::vector<std::string> extraEnv, int runAsUser) {
  const std::string node = FindNode();
  if (node.empty()) throw std::runtime_error("node not found");
  args.insert(args.begin(), {node, PeersDir() + "/" + script});
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  child_.Start(std::move(args), std::move(env), runAsUser);
  std::string line;
  if (!ReadLine(&line, 15000) || line.rfind("READY ", 0) != 0) {
    child_.Stop();
    throw std::runtime_error(script + " did not start: \"" + line + "\"");
  }
  ready_ = line.substr(6);
}

bool NodePeer::ReadLine(std::string* line, int timeoutMs) {
  return child_.ReadLine(*line, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

std::string NodePeer::Control(const std::string& line) {
  std::lock_guard lock(lock_);
  const std::string out = line + "\n";
  if (!child_.Write(out)) return "ERR write";
  std::string answer;
  if (!ReadLine(&answer, 5000)) return "ERR no answer";
  return answer;
}

}  // namespace testsupport
