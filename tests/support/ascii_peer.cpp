/*
 * Plays the device end of an ASCII line protocol for tests, over loopback TCP or a
 * pseudo-terminal, answering from rules the test sets. The reader thread accepts a connection,
 * cuts its bytes into lines and matches each command against the rules; the resulting steps go
 * into a time-ordered outbox, which the sender thread writes out as they fall due. Both threads
 * and the test share state under mu, while writeLock guards the descriptor; where both are held,
 * writeLock is taken first. A generation number, raised at a close, keeps lines queued for one
 * connection from reaching the next.
 */
#include "support/ascii_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <queue>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The sum skips the leading mark and makes the low byte of the total zero: "/1" sums to 49, 256 -
// 49 is 207, so the line becomes "/1:CF". The outer modulo turns 256 into 0, which keeps the
// result at two digits.
std::string Checksummed(const std::string& line) {
  unsigned sum = 0;
  for (size_t i = 1; i < line.size() && line[i] != ':'; i++) sum += static_cast<uint8_t>(line[i]);
  char buf[8];
  std::snprintf(buf, sizeof buf, ":%02X", (256 - sum % 256) % 256);
  return line + buf;
}

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Adjacent spaces give empty words, so joining the words with single spaces restores the text
// exactly. An empty text gives one empty word.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(' ', start);
    if (pos == std::string::npos) {
      words.push_back(text.substr(start));
      return words;
    }
    words.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that would
    // end the test process. A pseudo-terminal is no socket, so send fails with ENOTSOCK and write
    // takes over.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the other side is gone; the test sees that on its own
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

PeerStep Ok(std::string data) { return Reply("OK", "IDLE", "--", std::move(data)); }

PeerStep Reply(std::string flag, std::string status, std::string warning, std::string data) {
  PeerStep s;
  s.kind = PeerStep::Kind::Reply;
  s.flag = std::move(flag);
  s.status = std::move(status);
  s.warning = std::move(warning);
  s.text = std::move(data);
  return s;
}

PeerStep Reject(std::string reason) { return Reply("RJ", "IDLE", "--", std::move(reason)); }

PeerStep Info(std::string data) {
  PeerStep s;
  s.kind = PeerStep::Kind::Info;
  s.text = std::move(data);
  return s;
}

PeerStep Alert(std::string text) {
  PeerStep s;
  s.kind = PeerStep::Kind::Alert;
  s.text = std::move(text);
  return s;
}

PeerStep ContinuedOk(std::vector<std::string> parts) {
  PeerStep s;
  s.kind = PeerStep::Kind::Continued;
  s.parts = std::move(parts);
  return s;
}

// The checksum choice belongs to this step alone; SetReplyChecksums does not affect it.
PeerStep Raw(std::string line, bool withChecksum) {
  PeerStep s;
  s.kind = PeerStep::Kind::Raw;
  s.text = std::move(line);
  s.checksum = withChecksum;
  return s;
}

PeerStep Delay(std::chrono::milliseconds delay) {
  PeerStep s;
  s.kind = PeerStep::Kind::Delay;
  s.delay = delay;
  return s;
}

PeerStep Disconnect() {
  PeerStep s;
  s.kind = PeerStep::Kind::Disconnect;
  return s;
}

struct AsciiPeer::Impl {
  // The On and OnPrefix methods fill this by position, so the order of the fields matters. A
  // negative times means no limit, and 0 means used up.
  struct Rule {
    std::optional<int32_t> device;
    std::string text;
    Steps steps;
    int times = -1;
    std::string prefix;
    Handler handler;
  };
  struct Out {
    Clock::time_point due;
    uint64_t seq;
    uint64_t generation;
    std::string line;
    bool disconnect;
    bool bare;  // no line feed
    // With std::greater this puts the earliest due line on top of the outbox; lines due at the
    // same moment leave in the order they were queued.
    bool operator>(const Out& o) const {
      return due != o.due ? due > o.due : seq > o.seq;
    }
  };

  bool tcp = true;
  int listenFd = -1;
  int masterFd = -1;
  int slaveFd = -1;
  int wake[2] = {-1, -1};

  // Guards the connection descriptor against a close while it is written.
  std::mutex writeLock;
  int connFd = -1;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<int32_t> devices{1};
  bool checksums = true;
  std::vector<Rule> rules;
  std::vector<std::string> lines;
  std::vector<PeerCommand> commands;
  int badChecksums = 0;
  int connections = 0;
  // The key has no message id, so a continuation is joined by device and axis alone.
  std::map<std::pair<int32_t, int32_t>, std::string> pending;  // (device, axis) -> text so far
  std::priority_queue<Out, std::vector<Out>, std::greater<Out>> outbox;
  uint64_t seq = 0;
  uint64_t generation = 0;
  bool dropRequested = false;
  bool connected = false;  // a connection is up (TCP: accepted)
  bool stop = false;

  std::thread reader;
  std::thread sender;

  void Wake() {
    char b = 1;
    ssize_t n = ::write(wake[1], &b, 1);
    (void)n;
  }

  // Called with mu held.
  void Queue(Clock::time_point due, std::string line, bool disconnect = false, bool bare = false) {
    outbox.push(Out{due, seq++, generation, std::move(line), disconnect, bare});
    // The sender and the callers of WaitForLines wait on the same condition variable, so waking
    // just one thread could wake the wrong one.
    cv.notify_all();
  }

  std::string Finish(const std::string& line) const { return checksums ? Checksummed(line) : line; }

  // Searches from the newest rule back, so a later rule hides an earlier one until its uses run
  // out. With "x" answered Ok without limit and then Reject once, the first "x" is rejected and
  // the second gets Ok. Without a match, an empty command gets "0" and others BADCOMMAND.
  Steps Answer(const PeerCommand& c) {
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (it->times == 0) continue;
      if (it->device && *it->device != c.answeringDevice) continue;
      if (it->handler) {
        // The handler runs with mu held, so it must not call the peer's own locking methods such
        // as Send or On: the mutex is not recursive and the reader thread would deadlock.
        if (c.text.rfind(it->prefix, 0) == 0) return it->handler(c);
        continue;
      }
      if (it->text != c.text) continue;
      if (it->times > 0) it->times--;
      return it->steps;
    }
    if (c.text.empty()) return {Ok("0")};
    return {Reject("BADCOMMAND")};
  }

  // Called with mu held.
  void Schedule(const PeerCommand& c, const Steps& steps) {
    // Delays add up along the steps: Delay 50, Ok, Delay 20, Ok sends at 50 and 70 ms from now.
    // Each command starts from its own arrival, so a delayed reply does not hold back the reply to
    // a later command.
    Clock::time_point at = Clock::now();
    const int32_t d = c.answeringDevice;
    const int32_t axis = c.axis < 0 ? 0 : c.axis;
    char head[64];
    auto header = [&](char mark) {
      // The id is echoed only when the command carried one: device 1, axis 0, id 5 gives "@01 0
      // 05", and without an id "@01 0".
      if (c.id >= 0)
        std::snprintf(head, sizeof head, "%c%02d %d %02d", mark, d, axis, c.id);
      else
        std::snprintf(head, sizeof head, "%c%02d %d", mark, d, axis);
      return std::string(head);
    };
    for (const PeerStep& s : steps) {
      switch (s.kind) {
        case PeerStep::Kind::Delay:
          at += s.delay;
          break;
        case PeerStep::Kind::Reply:
          Queue(at,
                Finish(header('@') + " " + s.flag + " " + s.status + " " + s.warning + " " + s.text));
          break;
        case PeerStep::Kind::Info:
          Queue(at, Finish(header('#') + " " + s.text));
          break;
        case PeerStep::Kind::Alert: {
          // An alert answers no particular command, so its header leaves out the id even when the
          // command had one.
          std::snprintf(head, sizeof head, "!%02d %d", d, axis);
          Queue(at, Finish(std::string(head) + " " + s.text));
          break;
        }
        case PeerStep::Kind::Continued:
          for (size_t i = 0; i < s.parts.size(); i++) {
            const bool more = i + 1 < s.parts.size();
            std::string line = i == 0 ? header('@') + " OK IDLE -- " + s.parts[i]
                                      : header('#') + " cont " + s.parts[i];
            // The backslash is added before Finish so that the checksum covers it. Three parts
            // give one reply line and two "cont" lines, the first two of the three ending in a
            // backslash.
            if (more) line += "\\";
            Queue(at, Finish(line));
          }
          break;
        case PeerStep::Kind::Raw:
          Queue(at, s.checksum ? Checksummed(s.text) : s.text);
          break;
        case PeerStep::Kind::Disconnect:
          Queue(at, {}, true);
          break;
      }
    }
  }

  void HandleLine(std::string line) {
    // Held until the replies are queued, so a test woken by WaitForLines also finds the command of
    // that line in Commands.
    std::lock_guard lock(mu);
    lines.push_back(line);
    cv.notify_all();
    if (line.empty() || line[0] != '/') return;
    std::string body = line;
    size_t colon = body.find(':');
    if (colon != std::string::npos) {
      // Recomputing and comparing the whole line also refuses lower-case hex digits and text after
      // the checksum. A line without a colon is accepted as it is.
      if (Checksummed(body.substr(0, colon)) != body) {
        badChecksums++;
        return;
      }
      body.resize(colon);
    }
    bool more = !body.empty() && body.back() == '\\';
    if (more) body.pop_back();

    std::vector<std::string> words = Split(body.substr(1));
    PeerCommand c;
    size_t i = 0;
    // Numbers are taken strictly in order, and an id only as exactly two digits after an axis: "/1
    // 0 05 home" is device 1, axis 0, id 5, text "home", while in "/1 0 5 home" the text is "5
    // home".
    if (i < words.size() && AllDigits(words[i])) {
      c.device = std::stoi(words[i++]);
      if (i < words.size() && AllDigits(words[i])) {
        c.axis = std::stoi(words[i++]);
        if (i < words.size() && words[i].size() == 2 && AllDigits(words[i])) c.id = std::stoi(words[i++]);
      }
    }
    bool continuation = false;
    if (i + 1 < words.size() && words[i] == "cont" && AllDigits(words[i + 1])) {
      continuation = true;
      i += 2;
    }
    std::string text;
    for (size_t k = i; k < words.size(); k++) {
      if (k > i) text += ' ';
      text += words[k];
    }
    const auto key = std::make_pair(c.device, c.axis);
    if (continuation) {
      auto it = pending.find(key);
      if (it == pending.end()) return;  // a device drops a stray continuation
      text = it->second + " " + text;
      pending.erase(it);
    }
    if (more) {
      // Nothing is answered or recorded as a command until the last packet arrives; the complete
      // command then carries that packet's id.
      pending[key] = text;
      return;
    }
    c.text = text;

    std::vector<int32_t> answering;
    // Device 0, or no device number, addresses each configured device. A number that is not
    // configured gets no answer, but the command is still recorded.
    if (c.device <= 0) {
      answering = devices;
    } else if (std::find(devices.begin(), devices.end(), c.device) != devices.end()) {
      answering.push_back(c.device);
    }
    c.answeringDevice = c.device;
    commands.push_back(c);
    for (int32_t d : answering) {
      c.answeringDevice = d;
      // A limited rule is used up per answering device: with times 1 and a broadcast to two
      // devices, the first takes the rule and the second falls through to an older one.
      Steps steps = Answer(c);
      Schedule(c, steps);
    }
  }

  // Runs on the reader thread, or in the destructor once the threads are joined, so the descriptor
  // is not closed under a running poll or read. Must be called without mu, which it takes itself
  // after writeLock.
  void CloseConnection() {
    std::lock_guard w(writeLock);
    if (connFd < 0) return;
    if (tcp) {
      ::shutdown(connFd, SHUT_RDWR);
      ::close(connFd);
    } else {
      ::close(connFd);
      // On a pseudo-terminal connFd is the master itself; forgetting it here keeps the destructor
      // from closing the same number twice.
      masterFd = -1;
    }
    connFd = -1;
    std::lock_guard l(mu);
    generation++;
    connected = false;
    pending.clear();
  }

  void ReadLoop() {
    std::string partial;
    char buf[4096];
    for (;;) {
      int fd;
      {
        std::lock_guard w(writeLock);
        fd = connFd;
      }
      // The listener is polled only while no connection is up, so a second client waits in the
      // backlog. A closed pseudo-terminal leaves -1, which poll ignores, and only the wake pipe
      // remains.
      pollfd fds[2] = {{wake[0], POLLIN, 0}, {fd >= 0 ? fd : (tcp ? listenFd : -1), POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (fds[0].revents) {
        char drain[64];
        // The pipe is non-blocking, so the loop ends when it is empty. Several wake-ups may merge
        // into one, which is enough because the flags carry the meaning.
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
        bool drop;
        {
          std::lock_guard l(mu);
          if (stop) return;
          drop = dropRequested;
          dropRequested = false;
        }
        if (drop) {
          CloseConnection();
          // Half a line from the closed connection must not become the start of the first line of
          // the next.
          partial.clear();
        }
        continue;
      }
      if (fd < 0) {
        if (!tcp || !(fds[1].revents & POLLIN)) continue;
        int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
          std::lock_guard w(writeLock);
          connFd = c;
        }
        std::lock_guard l(mu);
        connections++;
        connected = true;
        cv.notify_all();
        continue;
      }
      if (!fds[1].revents) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (!tcp && n < 0 && errno == EIO) {
          // No slave side open right now; wait for the next opener.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        CloseConnection();
        partial.clear();
        continue;
      }
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::string line = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        HandleLine(std::move(line));
      }
    }
  }

  void SendLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      // Checked again after each wait, as are the generation and the top of the outbox: an earlier
      // line, a drop or a stop may have come in meanwhile.
      if (stop) return;
      // Lines wait for a connection; those meant for a dropped one are discarded.
      while (!outbox.empty() && outbox.top().generation != generation) outbox.pop();
      if (outbox.empty() || !connected) {
        cv.wait(lock);
        continue;
      }
      const Clock::time_point due = outbox.top().due;  // a copy: the queue changes while we wait
      if (due > Clock::now()) {
        cv.wait_until(lock, due);
        continue;
      }
      Out out = outbox.top();
      outbox.pop();
      // Released before writeLock is taken, because CloseConnection locks in the order writeLock,
      // then mu; the reverse here could deadlock. It also lets commands be handled while a write
      // blocks.
      lock.unlock();
      if (out.disconnect) {
        {
          // Nothing more goes to this connection, even before the reader
          // has closed it.
          std::lock_guard l(mu);
          dropRequested = true;
          connected = false;
          // CloseConnection raises it once more, which does no harm since generations are only
          // compared for equality. Lines queued between the two are discarded.
          generation++;
        }
        Wake();
      } else {
        std::lock_guard w(writeLock);
        // The connection may have been replaced since the line was taken:
        // a line for the one before never reaches the next (a device on
        // TCP answers only on the connection that asked).
        bool current;
        {
          std::lock_guard l(mu);
          current = out.generation == generation;
        }
        if (current && connFd >= 0) WriteAll(connFd, out.bare ? out.line : out.line + "\n");
      }
      lock.lock();
    }
  }

  // The threads read tcp and listenFd without a lock, so the factory must set up the descriptors
  // before calling this.
  void Start() {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    reader = std::thread([this] { ReadLoop(); });
    sender = std::thread([this] { SendLoop(); });
  }

  ~Impl() {
    {
      std::lock_guard l(mu);
      stop = true;
      cv.notify_all();
    }
    if (wake[1] >= 0) Wake();
    // Both threads are joined before descriptors are closed, so neither can touch a number the
    // system has already reused.
    if (reader.joinable()) reader.join();
    if (sender.joinable()) sender.join();
    CloseConnection();
    for (int fd : {listenFd, slaveFd, masterFd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<AsciiPeer> AsciiPeer::Tcp() {
  std::unique_ptr<AsciiPeer> peer(new AsciiPeer());
  peer->impl_ = std::make_unique<Impl>();
  Impl& impl = *peer->impl_;
  impl.tcp = true;
  impl.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listenFd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(impl.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname reads back below, so peers running
  // in parallel do not collide.
  addr.sin_port = 0;
  if (::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listenFd, 8) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl.listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  peer->port_ = ntohs(addr.sin_port);
  impl.Start();
  return peer;
}

std::unique_ptr<AsciiPeer> AsciiPeer::Pty() {
  std::unique_ptr<AsciiPeer> peer(new AsciiPeer());
  peer->impl_ = std::make_unique<Impl>();
  Impl& impl = *peer->impl_;
  impl.tcp = false;
  char name[256];
  // The slave end stays open until the destructor, so the master is not hung up when a client
  // closes its own end.
  if (::openpty(&impl.masterFd, &impl.slaveFd, name, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty");
  // Raw from the start: no echo of what the device writes, no line editing.
  termios t;
  ::tcgetattr(impl.slaveFd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(impl.slaveFd, TCSANOW, &t);
  ::fcntl(impl.masterFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(impl.slaveFd, F_SETFD, FD_CLOEXEC);
  // The master counts as a connection from the start, as there is nothing to accept. Once dropped,
  // it is not opened again.
  impl.connFd = impl.masterFd;
  impl.connections = 1;
  impl.connected = true;
  peer->path_ = name;
  impl.Start();
  return peer;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
AsciiPeer::~AsciiPeer() = default;

void AsciiPeer::SetDevices(std::vector<int32_t> devices) {
  std::lock_guard l(impl_->mu);
  impl_->devices = std::move(devices);
}

// Applies when a reply is scheduled: replies already in the outbox keep their form, and Send is
// not affected.
void AsciiPeer::SetReplyChecksums(bool on) {
  std::lock_guard l(impl_->mu);
  impl_->checksums = on;
}

// The text must equal the whole command, without address, id and checksum.
void AsciiPeer::On(const std::string& text, Steps steps, int times) {
  std::lock_guard l(impl_->mu);
  impl_->rules.push_back({std::nullopt, text, std::move(steps), times, {}, nullptr});
}

void AsciiPeer::On(int32_t device, const std::string& text, Steps steps, int times) {
  std::lock_guard l(impl_->mu);
  impl_->rules.push_back({device, text, std::move(steps), times, {}, nullptr});
}

void AsciiPeer::OnPrefix(const std::string& prefix, Handler handler) {
  std::lock_guard l(impl_->mu);
  impl_->rules.push_back({std::nullopt, {}, {}, -1, prefix, std::move(handler)});
}

void AsciiPeer::Send(const std::string& line) {
  std::lock_guard l(impl_->mu);
  impl_->Queue(Clock::now(), line);
}

// Adds no line feed, so a test can deliver a line in pieces or several at once.
void AsciiPeer::SendBytes(const std::string& bytes) {
  std::lock_guard l(impl_->mu);
  impl_->Queue(Clock::now(), bytes, false, true);
}

void AsciiPeer::SendWithChecksum(const std::string& line) { Send(Checksummed(line)); }

// Queued like a line, so lines already due go out first and those due later are discarded. With no
// TCP connection up, the request waits and drops the next one.
void AsciiPeer::DropConnection() {
  std::lock_guard l(impl_->mu);
  impl_->Queue(Clock::now(), {}, true);
}

std::vector<std::string> AsciiPeer::Lines() const {
  std::lock_guard l(impl_->mu);
  return impl_->lines;
}

std::vector<PeerCommand> AsciiPeer::Commands() const {
  std::lock_guard l(impl_->mu);
  return impl_->commands;
}

// Counts the lines received since the peer was made, not since this call, and includes those with
// a bad checksum. Returns false if the count is not reached in time.
bool AsciiPeer::WaitForLines(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->lines.size() >= n; });
}

int AsciiPeer::BadChecksums() const {
  std::lock_guard l(impl_->mu);
  return impl_->badChecksums;
}

int AsciiPeer::Connections() const {
  std::lock_guard l(impl_->mu);
  return impl_->connections;
}

std::string AsciiPeer::WithChecksum(const std::string& line) { return Checksummed(line); }

}  // namespace testsupport
