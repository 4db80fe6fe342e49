// A fake chain of a few devices behind one loopback TCP port, for
// randomized tests of the request road. Each device answers the commands
// addressed to it (or to device 0) in the order they came, each answer
// after a delay drawn from the device's range, never overtaking an earlier
// answer of its own: a late device has several answers on the way. The
// number an answer comes from is the device's number when the command came
// (a renumbering takes effect at once, for the commands after it).
//
// While losses are on, a device loses replies and the last line of
// continued messages at random, so the library's reader sees either a
// message missing or one left unfinished; it never loses an info line of
// an answer (nothing in the protocol could tell that loss), nor its reply
// to a renumbering of every device (the library cannot know of a device it
// never heard under its new number) unless the test asks for that loss. A
// lost reply is lost with all its lines. A device can leave the chain (it finishes the answer it is
// sending, then falls silent and drops what it still had to send) and join
// it again under a number the test gives it. The chain keeps a journal of
// the commands it received and of when each message id had answers on the
// way, so that a test can tell when nothing more could come on an id.
//
// ASCII commands (device 0 is every device present):
//   "echo W..."       reply "<key>.W..." (the key is the device's letter)
//   "list T n W..."   reply "<key>.T n W...", then n infos "T i a b"
//                     (infos past the first few paced about 2 ms apart,
//                     as a device streaming a long listing; with W "p",
//                     every info comes some 15 ms after the one before)
//   "renumber N"      the device becomes N (to device 0: the devices in
//                     chain order become N, N+1, ...); reply "<key>.renumber"
//                     from the new number
//   ""                the bare header: reply "0"
// Replies and infos of more than one word are split at random into
// continued lines ("...\" and "#n 0 id cont ...").
// Binary commands (with message ids): 55 echoes its data; 2 renumbers as
// above (data: the new number, to device 0 the first one), answered from
// the new number with it as data.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class RoadChain {
 public:
  enum class Protocol { kAscii, kBinary };
  struct Member {
    char key = 'A';       // stays with the device whatever its number
    int32_t number = 0;
    bool present = true;
    uint64_t changes = 0;  // its number or presence changed this often
  };

  // Listens on 127.0.0.1 (an ephemeral port), one connection at a time; a
  // new connection takes the place of the last. Answers go to the current
  // connection, or nowhere while there is none. Devices in chain order.
  RoadChain(Protocol protocol, const std::vector<int32_t>& numbers, uint64_t seed);
  ~RoadChain();
  RoadChain(const RoadChain&) = delete;
  RoadChain& operator=(const RoadChain&) = delete;

  int Port() const;

  // How late each answer of the device goes out (drawn anew per answer).
  void SetDelay(size_t device, std::chrono::milliseconds least, std::chrono::milliseconds most);
  // Chances that a reply is lost and that a continued message loses its
  // last line; 0 for both stops losing.
  void SetLoss(double reply, double lastLine);
  // The device falls silent (once the answer it is sending is out) and
  // drops what it still had to send.
  void Leave(size_t device);
  // The device answers again, as number.
  void Join(size_t device, int32_t number);
  std::vector<Member> Members() const;
  // When the device last sent anything while absent (the end of the answer
  // it was sending as it left); the clock's epoch when it never did.
  std::chrono::steady_clock::time_point SentWhileAbsent(size_t device) const;

  // The device's next reply is lost (with its infos, and whether or not
  // losses are on), even its reply to a renumbering of every device.
  void LoseNextReply(size_t device);
  // The message ids of the commands addressed to `number` (0: every
  // device) among the last few thousand the chain received, since the last
  // call for that number, in the order they came; a command to a number no
  // device has counts too.
  std::vector<int32_t> TakeIdsSentTo(int32_t number);

  // Replies and last lines lost so far.
  uint64_t LostReplies() const;
  uint64_t LostLines() const;

  // What the chain saw on each message id, to tell when nothing more could
  // come on it.
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Received {
    TimePoint at;
    int32_t number = 0;  // addressed to (0: every device)
    int32_t id = 0;
    std::string text;      // ASCII: the command's text
    int32_t data = 0;      // binary: its data
    bool reached = false;  // a device present had that number
  };
  // The commands received (the first 200,000), in the order they came.
  std::vector<Received> Commands() const;
  // The stretches in which a device had an answer on the id queued or going
  // out: from the command it answers to the end of its last message (one
  // still open ends at max()).
  std::vector<std::pair<TimePoint, TimePoint>> BusyOn(int32_t id) const;
  // When a reply or a last line on the id was lost, or a device that left
  // dropped an answer on it.
  std::vector<TimePoint> LossesOn(int32_t id) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
