#include "support/node_peer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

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

// Whether the user uid (group gid, no other groups) may use a file of
// mode st with the permission bits of mask (S_IRWXO-scaled: 4 read, 1
// search). As the kernel does, the owner's bits alone count for the owner,
// the group's for the group.
bool Permits(const struct stat& st, uid_t uid, gid_t gid, unsigned mask) {
  unsigned bits = st.st_mode & S_IRWXO;
  if (st.st_uid == uid)
    bits = (st.st_mode & S_IRWXU) >> 6;
  else if (st.st_gid == gid)
    bits = (st.st_mode & S_IRWXG) >> 3;
  return (bits & mask) == mask;
}

// Whether that user can enter the folder dir: it may search it and every
// folder above it.
bool CanEnter(const std::filesystem::path& dir, uid_t uid, gid_t gid) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  const std::filesystem::path below = full.relative_path();
  std::filesystem::path walked = full.root_path();
  for (auto part = below.begin();; ++part) {
    struct stat st;
    if (::stat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !Permits(st, uid, gid, 1))
      return false;
    if (part == below.end()) return true;
    walked /= *part;
  }
}

// The pid namespace of this process ("4026531836"), or empty when it
// cannot be told: a pid names a process only within its namespace.
std::string PidNamespace() {
  char link[64];
  const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (n <= 0) return {};
  const std::string text(link, static_cast<size_t>(n));  // "pid:[4026531836]"
  const size_t open = text.find('['), close = text.find(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return {};
  return text.substr(open + 1, close - open - 1);
}

constexpr char kCopyPrefix[] = "quarnkit-peers-";

// The copies of the peers made for other users, by uid: the folder, or why
// there is none. Removed at the exit of the process that made them (a
// forked child that calls exit leaves them to their maker); a process
// killed before it exits leaves its copies to the next process that makes
// one (RemoveStalePeerCopies).
class ForeignPeers {
 public:
  static ForeignPeers& Instance() {
    static ForeignPeers copies;
    return copies;
  }
  ~ForeignPeers() {
    if (::getpid() != maker_) return;
    for (auto& [uid, made] : made_) {
      std::error_code ec;
      if (!made.folder.empty()) std::filesystem::remove_all(made.folder, ec);
    }
  }

  // The folder holding the copy for uid; throws std::runtime_error with the
  // reason when there cannot be one.
  std::string For(uid_t uid) {
    std::lock_guard lock(lock_);
    auto it = made_.find(uid);
    if (it == made_.end()) it = made_.emplace(uid, Make(uid)).first;
    if (it->second.folder.empty()) throw std::runtime_error(it->second.why);
    return it->second.folder;
  }

 private:
  struct Made {
    std::string folder, why;
  };

  static Made Make(uid_t uid) {
    const gid_t gid = uid;  // PipedChild switches to the group of the same number
    const std::string node = FindNode();
    struct stat nodeStat;
    if (!CanEnter(std::filesystem::path(node).parent_path(), uid, gid) ||
        ::stat(node.c_str(), &nodeStat) != 0 || !Permits(nodeStat, uid, gid, 1))
      return {{}, "user " + std::to_string(uid) + " cannot run " + node};
    std::vector<std::string> bases;
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) bases.emplace_back(tmp);
    bases.emplace_back("/tmp");
    for (const std::string& base : bases) RemoveStalePeerCopies(base);
    for (const std::string& base : bases) {
      if (!CanEnter(base, uid, gid)) continue;
      std::string pattern = base + "/" + PeerCopyPrefix(::getpid()) + "XXXXXX";
      if (!::mkdtemp(pattern.data())) continue;
      namespace fs = std::filesystem;
      std::error_code ec;
      fs::copy(PeersDir(), pattern, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
               ec);
      // The copy is the user's own, so that its modes (a clone made with a
      // strict umask has no bits for others) do not matter.
      if (!ec && ::lchown(pattern.c_str(), uid, gid) != 0) ec.assign(errno, std::system_category());
      if (!ec) {
        for (auto i = fs::recursive_directory_iterator(pattern, ec);
             !ec && i != fs::recursive_directory_iterator(); i.increment(ec))
          if (::lchown(i->path().c_str(), uid, gid) != 0) ec.assign(errno, std::system_category());
      }
      if (ec) {
        std::error_code ignored;
        fs::remove_all(pattern, ignored);
        return {{}, "cannot copy the test peers to " + pattern + ": " + ec.message()};
      }
      return {pattern, {}};
    }
    return {{}, "no temporary folder that user " + std::to_string(uid) +
                    " can enter for a copy of the test peers (TMPDIR, /tmp)"};
  }

  const pid_t maker_ = ::getpid();
  std::mutex lock_;
  std::map<uid_t, Made> made_;
};

}  // namespace

std::string PeerCopyPrefix(pid_t maker) {
  const std::string ns = PidNamespace();
  return kCopyPrefix + std::to_string(maker) + "-" + (ns.empty() ? "x" : ns) + "-";
}

void RemoveStalePeerCopies(const std::string& base) {
  namespace fs = std::filesystem;
  const std::string ns = PidNamespace();
  if (ns.empty()) return;  // whose pids the names carry cannot be told
  const std::string tail = "-" + ns + "-";
  std::error_code ec;
  for (auto i = fs::directory_iterator(base, ec); !ec && i != fs::directory_iterator();
       i.increment(ec)) {
    const std::string name = i->path().filename().string();
    if (name.rfind(kCopyPrefix, 0) != 0) continue;
    // <prefix><pid>-<namespace>-<random>
    const size_t digits = sizeof kCopyPrefix - 1;
    size_t end = digits;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == digits || end - digits > 9 || name.compare(end, tail.size(), tail) != 0) continue;
    const pid_t maker = static_cast<pid_t>(std::stol(name.substr(digits, end - digits)));
    if (maker == ::getpid()) continue;
    struct stat st;  // a folder, not a link to one
    if (::lstat(i->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // ESRCH: no process of this namespace has the pid (EPERM: one runs,
    // as another user).
    if (::kill(maker, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(i->path(), ignored);
  }
}

std::string NodePeer::MissingAs(int runAsUser) {
  if (std::string why = Missing(); !why.empty()) return why;
  if (::geteuid() != 0) return "needs root to run the peers as another user";
  try {
    ForeignPeers::Instance().For(static_cast<uid_t>(runAsUser));
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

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
  const std::string peers =
      runAsUser < 0 ? PeersDir() : ForeignPeers::Instance().For(static_cast<uid_t>(runAsUser));
  args.insert(args.begin(), {node, peers + "/" + script});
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
