/*
 * Plays a chain of devices behind one TCP port on the loopback address. A reader thread takes in
 * commands and, under mu, applies them to the devices reached, builds their answers at once and
 * queues them with a due time. One worker thread per device sends that device's queue in order, so
 * answers of different devices can interleave, but between messages and not inside them. Losses
 * are decided while an answer is built and noted by message id, so that a test can later compare
 * what the library saw with what was sent.
 */
#include "support/road_chain.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Messages of an answer that go out at once; the rest of a long listing
// goes out a message every two milliseconds or so.
constexpr size_t kUnpaced = 8;
constexpr milliseconds kPace{2};
// The gap before each info of a listing paced throughout.
constexpr milliseconds kSlowPace{15};
// The longest any wait of the chain's threads sleeps before it looks at
// the stop flag again.
constexpr milliseconds kTick{20};

constexpr int32_t kEchoCommand = 55;
constexpr int32_t kRenumberCommand = 2;
constexpr int32_t kErrorReply = 255;

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Takes the words from "from" up to but not including "to"; an empty range gives an empty text, as
// for a command without words.
std::string JoinWords(const std::vector<std::string>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// The reader, the workers and the test's own calls share this state. mu and writeMu are not held
// at the same time: a worker releases mu before it writes, so a slow connection does not hold up
// commands or accessors.
struct RoadChain::Impl {
  struct Answer {
    Clock::time_point due;
    std::vector<std::string> messages;  // each ready to write, line feeds included
    size_t unpaced = kUnpaced;          // how many go out at once
    milliseconds pace = kPace;          // the gap before each of the others
    int32_t id = 0;                     // the message id it answers on
  };
  struct Device {
    Member member;
    std::mt19937_64 rng;
    milliseconds least{0}, most{0};
    std::deque<Answer> out;
    // The due time of the answer queued last, below which a later one may not fall.
    Clock::time_point lastDue{};
    // When the worker last finished an answer with the device already gone; the clock's epoch if
    // that has not happened.
    Clock::time_point sentWhileAbsent{};
    // Good for one answer: building the next one clears it.
    bool loseNext = false;
    // Works on a reference to its Device, which stays valid because the vector holds pointers and
    // not the devices themselves.
    std::thread worker;
  };

  Protocol protocol = Protocol::kAscii;
  int listenFd = -1;
  int port = 0;

  mutable std::mutex mu;  // devices and losses
  std::condition_variable changed;
  std::vector<std::unique_ptr<Device>> devices;
  double lossReply = 0, lossLine = 0;
  uint64_t lostReplies = 0, lostLines = 0;
  // Kept apart from the journal because TakeIdsSentTo removes what it returns.
  std::deque<std::pair<int32_t, int32_t>> sentIds;  // (number, id) of the last commands
  std::vector<Received> commands;  // the journal (the first kMostJournaled)
  static constexpr size_t kMostJournaled = 200000;
  // Per message id: the answers on it queued or going out, since when, the
  // stretches that had some, and the losses.
  struct IdUse {
    int outstanding = 0;
    Clock::time_point from;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> busy;
    std::vector<Clock::time_point> losses;
  };
  std::array<IdUse, 256> ids;

  // Under mu: an answer on the id is out or dropped.
  void AnswerDone(int32_t id) {
    // A stretch ends when the count falls back to zero. Two devices answering one command to all
    // take it through 1, 2, 1, 0, which makes one stretch and not two. The mask keeps the index
    // inside the 256 entries whatever the id.
    IdUse& use = ids[static_cast<size_t>(id) & 0xFF];
    if (use.outstanding > 0 && --use.outstanding == 0) use.busy.emplace_back(use.from, Clock::now());
  }
  void Lost(int32_t id) { ids[static_cast<size_t>(id) & 0xFF].losses.push_back(Clock::now()); }
  // Atomic because the threads also read it without holding mu.
  std::atomic<bool> stop{false};

  std::mutex writeMu;  // the connection's fd, and whole writes on it
  int connFd = -1;
  std::thread reader;

  // Draws from the device's own generator, so one device's draws do not shift another's. The draw
  // is not below zero, so a chance of 0 does not hit.
  double Chance(Device& d) { return std::uniform_real_distribution<double>(0, 1)(d.rng); }

  void Write(const std::string& bytes) {
    // Held until the whole text is out, waits included, so that no other device's bytes get in
    // between and the reader cannot close or replace the connection halfway.
    std::lock_guard guard(writeMu);
    size_t done = 0;
    while (done < bytes.size() && connFd >= 0 && !stop) {
      // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
      // process; MSG_DONTWAIT keeps a full socket buffer from blocking the thread past a stop.
      const ssize_t n = ::send(connFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        pollfd p{connFd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(kTick.count()));
        continue;
      }
      return;  // the library's side is gone: the answer goes nowhere
    }
  }

  // --- ASCII answers ---------------------------------------------------

  // A message as one line or, at random, continued over two or three.
  void AddMessage(Device& d, const std::string& head, int32_t number, int32_t id, const std::string& data,
                  std::vector<std::string>* lines, bool* continued) {
    const std::vector<std::string> words = Words(data);
    size_t parts = 1;
    // About three in ten messages of two or more words are split, into two or three lines but not
    // into more lines than there are words.
    if (words.size() >= 2 && Chance(d) < 0.3) parts = std::min<size_t>(words.size(), 2 + d.rng() % 2);
    *continued = parts > 1;
    char cont[32];
    std::snprintf(cont, sizeof cont, "#%02d 0 %02d cont ", number, id);
    size_t from = 0;
    for (size_t p = 0; p < parts; p++) {
      // The last line takes what the division leaves over: five words on two lines go out as two
      // and three, on three lines as one, one and three.
      const size_t to = p + 1 == parts ? words.size() : from + std::max<size_t>(1, words.size() / parts);
      std::string line = (p == 0 ? head : std::string(cont)) + JoinWords(words, from, to);
      // The backslash tells the receiver that a "cont" line follows.
      if (p + 1 < parts) line += '\\';
      lines->push_back(line + "\n");
      from = to;
    }
  }

  // The answer of device d (number: the one it answers from) to text.
  std::vector<std::string> AsciiAnswer(Device& d, int32_t number, int32_t id, const std::string& text,
                                       bool toAll) {
    const std::vector<std::string> words = Words(text);
    const std::string verb = words.empty() ? std::string() : words[0];
    const std::string rest = words.empty() ? std::string() : JoinWords(words, 1, words.size());
    // The key stays with the device when its number changes, so the data shows who answered: "echo
    // hi" sent to the first device gives "A.hi".
    const std::string key(1, d.member.key);
    std::string flag = "OK", data;
    size_t infos = 0;
    std::string infoToken;
    if (verb.empty()) {
      data = "0";
    } else if (verb == "echo") {
      data = key + "." + rest;
    } else if (verb == "list" && words.size() >= 3) {
      data = key + "." + rest;
      infoToken = words[1];
      // "list T 3" gives the reply and then the infos "T 0 a b", "T 1 a b" and "T 2 a b". A count
      // that is negative or not a number gives no infos.
      infos = static_cast<size_t>(std::max(0, std::atoi(words[2].c_str())));
    } else if (verb == "renumber") {
      data = key + ".renumber";
    } else {
      flag = "RJ";
      data = "BADCOMMAND";
    }
    // Setting either chance turns the random draws on. A device marked by loseNext loses its reply
    // without them, even its reply to a renumbering of all.
    const bool losing = lossReply > 0 || lossLine > 0;
    // (Not the replies to a renumbering of every device: a device whose
    // new number the library never heard is one it cannot know of.)
    const bool replyLost = std::exchange(d.loseNext, false) ||
                           (losing && !(toAll && verb == "renumber") && Chance(d) < lossReply);
    if (replyLost) {
      lostReplies++;
      Lost(id);
    }
    // A device's answer to every device, lost with its reply: the infos of
    // a reply nobody saw could not be told from another's.
    if (replyLost && toAll && infos > 0) return {};

    char head[64];
    std::snprintf(head, sizeof head, "@%02d 0 %02d %s IDLE -- ", number, id, flag.c_str());
    // Each message's lines go out in one write: a message is lost whole or
    // in part only as chosen here, never cut by a closing connection.
    std::vector<std::string> messages;
    // A lost reply to a command for one device takes just itself away; the infos that belong to it
    // are still added.
    auto addMessage = [&](const std::string& h, const std::string& content, bool isReply) {
      std::vector<std::string> lines;
      bool continued = false;
      AddMessage(d, h, number, id, content, &lines, &continued);
      // A lost reply goes with its continued lines.
      if (isReply && replyLost) return;
      if (continued && losing && Chance(d) < lossLine) {
        // The line before it still ends in a backslash, so the receiver is left with a message
        // whose continuation does not come.
        lines.pop_back();
        lostLines++;
        Lost(id);
      }
      std::string message;
      for (const std::string& line : lines) message += line;
      messages.push_back(std::move(message));
    };
    addMessage(head, data, true);
    char infoHead[32];
    std::snprintf(infoHead, sizeof infoHead, "#%02d 0 %02d ", number, id);
    for (size_t i = 0; i < infos; i++) {
      addMessage(infoHead, infoToken + " " + std::to_string(i) + " a b", false);
    }
    return messages;
  }

  // --- binary answers --------------------------------------------------

  static std::string Packet(int32_t device, int32_t command, int32_t data, int32_t id) {
    // The data takes three bytes, lowest first, in two's complement: 64 becomes 40 00 00 and -1
    // becomes FF FF FF in hexadecimal.
    std::string p(6, '\0');
    p[0] = static_cast<char>(device & 0xFF);
    p[1] = static_cast<char>(command & 0xFF);
    p[2] = static_cast<char>(data & 0xFF);
    p[3] = static_cast<char>((data >> 8) & 0xFF);
    p[4] = static_cast<char>((data >> 16) & 0xFF);
    p[5] = static_cast<char>(id & 0xFF);
    return p;
  }

  // --- commands --------------------------------------------------------

  // Under mu: queues the device's answer after its earlier ones.
  void Queue(Device& d, int32_t id, std::vector<std::string> messages, size_t unpaced = kUnpaced,
             milliseconds pace = kPace) {
    // An answer lost as a whole arrives here empty. It must not count as outstanding, since no
    // worker would ever count it down.
    if (messages.empty()) return;
    IdUse& use = ids[static_cast<size_t>(id) & 0xFF];
    if (use.outstanding++ == 0) use.from = Clock::now();
    // Both ends of the delay range can occur: with least 5 and most 8 the span is 3, the draw
    // gives 0 to 3 and the delay 5 to 8 milliseconds.
    const auto span = d.most.count() - d.least.count();
    const milliseconds delay =
        d.least + milliseconds(span > 0 ? static_cast<int64_t>(d.rng() % static_cast<uint64_t>(span + 1)) : 0);
    // A short delay must not let an answer overtake an earlier one of the same device. With the
    // last one due in 30 ms, a new one drawn at 10 ms is also due in 30.
    const Clock::time_point due = std::max(Clock::now() + delay, d.lastDue);
    d.lastDue = due;
    d.out.push_back(Answer{due, std::move(messages), unpaced, pace, id});
    // The workers share one condition variable, so waking a single one could wake the wrong
    // device's.
    changed.notify_all();
  }

  // Under mu: the present devices a command to `device` reaches, in chain
  // order.
  std::vector<Device*> Reached(int32_t device) {
    // Devices that share a number are all reached, as on a real line with a number conflict; the
    // caller must hold mu while it uses the pointers' contents.
    std::vector<Device*> reached;
    for (auto& d : devices) {
      if (d->member.present && (device == 0 || d->member.number == device)) reached.push_back(d.get());
    }
    return reached;
  }

  void Renumber(Device& d, int32_t number) {
    // Being given the number it already has is not counted as a change.
    if (d.member.number == number) return;
    d.member.number = number;
    d.member.changes++;
  }

  // Under mu.
  void NoteId(int32_t device, int32_t id) {
    if (sentIds.size() >= 4096) sentIds.pop_front();
    sentIds.emplace_back(device, id);
  }
  void Journal(int32_t device, int32_t id, const std::string& text, int32_t data, bool reached) {
    // Beyond the limit commands are no longer recorded, but they are still carried out and
    // answered.
    if (commands.size() < kMostJournaled) commands.push_back(Received{Clock::now(), device, id, text, data, reached});
  }

  void AsciiCommand(int32_t device, int32_t id, const std::string& text) {
    std::lock_guard guard(mu);
    NoteId(device, id);
    // Chosen before any number changes, so a device renumbered by this command is not matched a
    // second time under its new number.
    const std::vector<Device*> reached = Reached(device);
    Journal(device, id, text, 0, !reached.empty());
    const std::vector<std::string> words = Words(text);
    const bool renumber = words.size() == 2 && words[0] == "renumber";
    const int32_t target = renumber ? std::atoi(words[1].c_str()) : 0;
    for (size_t i = 0; i < reached.size(); i++) {
      Device& d = *reached[i];
      // Done before the answer is built, so the reply carries the new number. Sent to all,
      // "renumber 1" numbers three present devices 1, 2 and 3; absent ones leave no gap.
      if (renumber && target > 0) Renumber(d, device == 0 ? target + static_cast<int32_t>(i) : target);
      // "list T n p": the reply alone at once, every info some time after
      // the one before.
      const bool paced = words.size() >= 4 && words[0] == "list" && words[3] == "p";
      // If the reply is lost, the first info takes its place as the message that goes out at once.
      Queue(d, id, AsciiAnswer(d, d.member.number, id, text, device == 0), paced ? 1 : kUnpaced,
            paced ? kSlowPace : kPace);
    }
  }

  void BinaryCommand(int32_t device, int32_t command, int32_t data, int32_t id) {
    std::lock_guard guard(mu);
    NoteId(device, id);
    const std::vector<Device*> reached = Reached(device);
    Journal(device, id, std::string(), data, !reached.empty());
    for (size_t i = 0; i < reached.size(); i++) {
      Device& d = *reached[i];
      int32_t answerCommand = command, answerData = data;
      // A renumbering to zero or below changes nothing and falls through to the error reply, like
      // an unknown command.
      if (command == kRenumberCommand && data > 0) {
        Renumber(d, device == 0 ? data + static_cast<int32_t>(i) : data);
        answerData = d.member.number;
      } else if (command != kEchoCommand) {
        answerCommand = kErrorReply;
        answerData = 64;
      }
      const bool renumberAll = device == 0 && command == kRenumberCommand;
      if (std::exchange(d.loseNext, false) ||
          ((lossReply > 0 || lossLine > 0) && !renumberAll && Chance(d) < lossReply)) {
        // The renumbering above stands even though its reply is lost. Nothing is queued, so the id
        // gets a loss but no busy stretch.
        lostReplies++;
        Lost(id);
        continue;
      }
      Queue(d, id, {Packet(d.member.number, answerCommand, answerData, id)});
    }
  }

  void AsciiLine(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A checksum, when the library sends one.
    if (const size_t colon = line.rfind(':'); colon != std::string::npos && colon + 3 == line.size()) {
      // Cuts a final colon with exactly two characters after it; their value is not checked.
      line.resize(colon);
    }
    if (line.empty() || line[0] != '/') return;
    const std::vector<std::string> words = Words(line.substr(1));
    if (words.size() < 3) return;
    // "/1 0 05 echo hi" becomes device 1, id 5 and the text "echo hi"; the second word is not
    // used. With just three words the text is empty, which is answered with the data "0".
    AsciiCommand(std::atoi(words[0].c_str()), std::atoi(words[2].c_str()), JoinWords(words, 3, words.size()));
  }

  void BinaryPacket(const std::string& p) {
    // Goes through uint8_t because char may be signed, and a byte from 0x80 up would then spoil
    // the bits above it.
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
    int32_t data = byte(2) | (byte(3) << 8) | (byte(4) << 16);
    // Extends the sign of the 24-bit value: FF FF FF reads as 16777215, and taking away 16777216
    // leaves -1.
    if (data & 0x800000) data -= 0x1000000;
    BinaryCommand(byte(0), byte(1), data, byte(5));
  }

  void Read() {
    std::string buffer;
    int fd = -1;  // the reader's copy of connFd (only the reader changes it)
    auto closeConnection = [&] {
      std::lock_guard guard(writeMu);
      if (connFd >= 0) ::close(connFd);
      connFd = fd = -1;
    };
    while (!stop) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {fd, POLLIN, 0}};
      // The timeout brings the loop back to the stop flag even when no bytes come.
      if (::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(kTick.count())) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int accepted = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) {
          const int one = 1;
          ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // A new connection replaces the old one. This comes before the lock below because
          // closeConnection takes writeMu itself, and a std::mutex cannot be locked twice by one
          // thread.
          closeConnection();
          std::lock_guard guard(writeMu);
          connFd = fd = accepted;
          // Half a command from the old connection must not be joined to the first bytes of the
          // new one.
          buffer.clear();
        }
        // The other poll result may belong to the connection just closed, so it is dropped and
        // polled anew.
        continue;
      }
      if (fd < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        closeConnection();
        continue;
      }
      // TCP keeps no command borders: one read may bring several commands or part of one, and an
      // unfinished tail waits here for the next read.
      buffer.append(chunk, static_cast<size_t>(n));
      if (protocol == Protocol::kAscii) {
        for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
          AsciiLine(buffer.substr(0, end));
          buffer.erase(0, end + 1);
        }
      } else {
        while (buffer.size() >= 6) {
          BinaryPacket(buffer.substr(0, 6));
          buffer.erase(0, 6);
        }
      }
    }
    closeConnection();
  }

  void Work(Device& d) {
    std::unique_lock guard(mu);
    while (!stop) {
      const Clock::time_point now = Clock::now();
      if (d.out.empty() || d.out.front().due > now) {
        const Clock::time_point until =
            d.out.empty() ? now + kTick : std::min(d.out.front().due, now + kTick);
        // The wait lasts at most one tick because the destructor sets stop without holding mu, so
        // its notification can slip in just before a worker starts to wait.
        changed.wait_until(guard, until);
        continue;
      }
      Answer answer = std::move(d.out.front());
      // Once taken off the queue the answer is out of reach of Leave and will be sent.
      d.out.pop_front();
      guard.unlock();
      std::string first;
      // Joined into one write, so that no other device's message comes between them.
      for (size_t i = 0; i < answer.messages.size() && i < answer.unpaced; i++) first += answer.messages[i];
      Write(first);
      // (A device that leaves meanwhile still finishes the answer: a
      // listing's end lost without a trace is no fault the library could
      // tell.)
      for (size_t i = answer.unpaced; i < answer.messages.size() && !stop; i++) {
        std::this_thread::sleep_for(answer.pace);
        Write(answer.messages[i]);
      }
      guard.lock();
      // The id counts as in use until the last message has been written, pauses included.
      AnswerDone(answer.id);
      if (!d.member.present) d.sentWhileAbsent = Clock::now();
    }
  }
};

// Binds to port 0, so the system picks a free one, which getsockname then reads back.
RoadChain::RoadChain(Protocol protocol, const std::vector<int32_t>& numbers, uint64_t seed)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.protocol = protocol;
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenFd, 4) != 0 || ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when the constructor throws, so the socket is closed here.
    if (s.listenFd >= 0) ::close(s.listenFd);
    throw std::runtime_error("the fake chain cannot listen");
  }
  s.port = ntohs(addr.sin_port);
  for (size_t i = 0; i < numbers.size(); i++) {
    auto d = std::make_unique<Impl::Device>();
    d->member.key = static_cast<char>('A' + i);
    d->member.number = numbers[i];
    // Gives each device a different seed; the same seed and the same commands in the same order
    // repeat a device's draws.
    d->rng.seed(seed * 7919 + i);
    s.devices.push_back(std::move(d));
  }
  // Threads start after the list is complete, since starting them earlier would let them run while
  // it still grows.
  for (auto& d : s.devices) d->worker = std::thread([&s, dev = d.get()] { s.Work(*dev); });
  s.reader = std::thread([&s] { s.Read(); });
}

RoadChain::~RoadChain() {
  Impl& s = *impl_;
  // The threads use Impl, so they must all have ended before it is freed. The listening socket is
  // closed after the reader, which polls it, has finished.
  s.stop = true;
  s.changed.notify_all();
  s.reader.join();
  for (auto& d : s.devices) d->worker.join();
  ::close(s.listenFd);
}

int RoadChain::Port() const { return impl_->port; }

void RoadChain::SetDelay(size_t device, std::chrono::milliseconds least, std::chrono::milliseconds most) {
  std::lock_guard guard(impl_->mu);
  Impl::Device& d = *impl_->devices.at(device);
  d.least = least;
  // A most below least is raised to it. Answers already queued keep their due times.
  d.most = std::max(least, most);
}

void RoadChain::SetLoss(double reply, double lastLine) {
  std::lock_guard guard(impl_->mu);
  // Applies to answers built from now on; for queued ones the losses are already decided.
  impl_->lossReply = reply;
  impl_->lossLine = lastLine;
}

void RoadChain::Leave(size_t device) {
  std::lock_guard guard(impl_->mu);
  Impl::Device& d = *impl_->devices.at(device);
  if (!d.member.present) return;
  d.member.present = false;
  d.member.changes++;
  // (What it drops is lost.)
  for (const Impl::Answer& answer : d.out) {
    // Dropped answers leave the count of outstanding ones and are noted as losses on their ids,
    // but LostReplies does not include them.
    impl_->AnswerDone(answer.id);
    impl_->Lost(answer.id);
  }
  d.out.clear();
}

void RoadChain::Join(size_t device, int32_t number) {
  std::lock_guard guard(impl_->mu);
  Impl::Device& d = *impl_->devices.at(device);
  // The device keeps its place in the chain, which decides its number in a renumbering of all.
  // Joining counts as a change even for a device that is present.
  d.member.present = true;
  d.member.number = number;
  d.member.changes++;
}

std::vector<RoadChain::Member> RoadChain::Members() const {
  std::lock_guard guard(impl_->mu);
  std::vector<Member> members;
  for (const auto& d : impl_->devices) members.push_back(d->member);
  return members;
}

std::chrono::steady_clock::time_point RoadChain::SentWhileAbsent(size_t device) const {
  std::lock_guard guard(impl_->mu);
  return impl_->devices.at(device)->sentWhileAbsent;
}

void RoadChain::LoseNextReply(size_t device) {
  std::lock_guard guard(impl_->mu);
  impl_->devices.at(device)->loseNext = true;
}

std::vector<int32_t> RoadChain::TakeIdsSentTo(int32_t number) {
  std::lock_guard guard(impl_->mu);
  // A second call returns just the ids sent since the first. Commands to all devices are filed
  // under number 0, not under the devices they reached.
  std::vector<int32_t> ids;
  auto& sent = impl_->sentIds;
  for (const auto& [device, id] : sent) {
    if (device == number) ids.push_back(id);
  }
  sent.erase(std::remove_if(sent.begin(), sent.end(), [number](const auto& e) { return e.first == number; }),
             sent.end());
  return ids;
}

uint64_t RoadChain::LostReplies() const {
  std::lock_guard guard(impl_->mu);
  return impl_->lostReplies;
}

uint64_t RoadChain::LostLines() const {
  std::lock_guard guard(impl_->mu);
  return impl_->lostLines;
}

std::vector<RoadChain::Received> RoadChain::Commands() const {
  std::lock_guard guard(impl_->mu);
  return impl_->commands;
}

std::vector<std::pair<RoadChain::TimePoint, RoadChain::TimePoint>> RoadChain::BusyOn(int32_t id) const {
  std::lock_guard guard(impl_->mu);
  const Impl::IdUse& use = impl_->ids[static_cast<size_t>(id) & 0xFF];
  auto busy = use.busy;
  // A stretch still open is reported as ending at the latest possible time, so a test for overlap
  // counts it as busy.
  if (use.outstanding > 0) busy.emplace_back(use.from, TimePoint::max());
  return busy;
}

std::vector<RoadChain::TimePoint> RoadChain::LossesOn(int32_t id) const {
  std::lock_guard guard(impl_->mu);
  return impl_->ids[static_cast<size_t>(id) & 0xFF].losses;
}

}  // namespace testsupport
