// The transports that talk to real hardware (a serial port, a TCP socket)
// and the mock transport of connections whose devices the host only lists.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "communication/io.h"
#include "communication/serial_port.h"
#include "utils/turn.h"
#include "utils/wakeup.h"

namespace communication {

// Shared by the serial and TCP transports: a 4096-byte read buffer, one
// reader and many writers (readerLock, the writer turn) and a third lock for
// the closed state. Close marks the transport closed first, then wakes a
// blocked reader or writer and waits for it to leave before the device or
// socket is released, so no operation ever runs on a released descriptor.
//
// Writes with a deadline wait for their turn and for room on the wire only
// until it; one cut off after part of it went out closes the transport, and
// every later operation fails with the reason.
class StreamTransport : public IO {
 public:
  CommErr Close() override;
  bool IsClosed() override;
  CommErr Read(int32_t n, std::vector<uint8_t>* out) override;
  CommErr ReadLine(std::string* line) override;
  CommErr Write(std::span<const uint8_t> bytes) override;
  CommErr WriteLines(const std::vector<std::string>& lines) override;
  CommErr WriteUntil(std::span<const uint8_t> bytes, Deadline deadline) override;
  CommErr WriteLinesUntil(const std::vector<std::string>& lines, Deadline deadline) override;
  CommErr WriteLinesThenWait(const std::vector<std::string>& lines, Deadline deadline,
                             const AnswerWait& answer) override;
  CommErr WriteJoinedUntil(std::string_view joined, Deadline deadline) override;
  CommErr WriteJoinedThenWait(std::string_view joined, Deadline deadline,
                              const AnswerWait& answer) override;
  bool ReadsUntil() override;
  CommErr ReadLineUntil(std::string* line, Deadline deadline) override;

  // Longest line ReadLine accepts; a peer that sends more without a line
  // feed fails the read instead of growing memory without bound.
  static constexpr size_t kMaxLineLength = 1 << 20;

  // The writes waiting now for another write to finish.
  size_t QueuedWrites() { return writerTurn_.Queued(); }

 protected:
  struct Texts {
    const char* read;
    const char* write;
    const char* close;
  };
  explicit StreamTransport(Texts texts);

  enum class WriteResult { Done, TimedOut, Failed };

  // Reads what is available (blocking until at least one byte): > 0 bytes,
  // 0 at the end of the stream, < 0 on failure with the text in *error.
  virtual ssize_t RawRead(uint8_t* buffer, size_t size, std::string* error) = 0;
  // What RawReadUntil returns when its deadline passed with nothing read.
  static constexpr ssize_t kReadTimedOut = -2;
  // Writes everything, waiting for room until the deadline; *written
  // counts what went out. Failed leaves the text in *error.
  virtual WriteResult RawWrite(const uint8_t* data, size_t size, Deadline deadline,
                               size_t* written, std::string* error) = 0;
  // As RawRead, but the wait for data lasts only until the deadline:
  // kReadTimedOut then. Only called when RawReadsUntil is true.
  virtual ssize_t RawReadUntil(uint8_t* buffer, size_t size, Deadline deadline,
                               std::string* error) {
    (void)deadline;
    return RawRead(buffer, size, error);
  }
  virtual bool RawReadsUntil() { return false; }
  // Makes blocked and future raw reads and writes return at once.
  virtual void RawWake() = 0;
  // Releases the device or socket; no raw operation runs any more.
  virtual bool RawRelease(std::string* error) = 0;

 private:
  struct QueuedWrite;
  // The writes of a batch. A writer's lists live in a room on its stack
  // (see WriteBuffer), so the common write of one line allocates nothing;
  // only a long batch goes to the heap.
  using WriteList = std::pmr::vector<QueuedWrite*>;

  // A write waiting to go out, from the caller's own buffer.
  struct QueuedWrite {
    // The states posted on the caller's word; 0: none yet.
    enum State : uint32_t { kWaiting = 1, kHanded, kFinished };
    // undecided: the result of a write that no writer settled (see
    // Holding).
    QueuedWrite(const uint8_t* data, size_t size, Deadline deadline, const AnswerWait* answer,
                const CommErr& undecided)
        : data(data), size(size), deadline(deadline), result(undecided) {
      if (answer) {
        word = answer->wakeup;
        quiet = true;
        since = answer->since;
      }
    }
    const uint8_t* data;
    size_t size;
    Deadline deadline;
    bool taken = false;  // in the batch of a writer holding the turn
    // The next write queued, or taken together with this one: a chain in
    // the order they queued, so that queueing and handing writes over with
    // the turn take no memory.
    QueuedWrite* link = nullptr;
    // What went out of it before a writer handed it back unfinished.
    size_t sent = 0;
    // Set by the writer that settles the write: null once it went out whole.
    CommErr result;
    // The caller sleeps on *word: kHanded, it holds the turn with the
    // batch; kFinished, the result is set and the caller may go. Posted
    // last, by the writer that decided it. The success of a quiet write
    // (WriteLinesThenWait) wakes its caller only when a Wake came since
    // `since` or the caller's deadline passed while its write was in a
    // batch; otherwise the caller sleeps on until the next Wake or its
    // deadline.
    utils::Wakeup own;
    utils::Wakeup* word = &own;
    bool quiet = false;
    uint32_t since = 0;
  };

  // One writer at a time. Writes that queue while another is going out go
  // out together: the writer finishing tries once to send every write
  // queued by then, in their order, in one write that waits for no room;
  // what does not go out (or what queued after that) goes with the turn
  // straight to the write queued first, to send in one write. Each queued caller sleeps on its own write's word, and is
  // woken only when its write is done (a quiet one: when it failed) or it
  // holds the turn.
  class WriterTurn {
   public:
    enum class Joined { kWrite, kFinished, kTimedOut };
    // Queues the write and waits until another writer's batch has done
    // with it, its result set (kFinished), until this caller holds the turn
    // with the writes queued so far, its own first, chained from it in the
    // order they queued (kWrite), or until its deadline passes while it is
    // still queued (kTimedOut: withdrawn, and nothing of it went out).
    Joined Join(QueuedWrite& write);
    // Ends the turn taken by Join: every write of the batch has its result
    // but those in `rest`, which the writer hands back unfinished (in their
    // order, the first perhaps part way out): they go first in the batch
    // handed to the first of them, whose own caller goes on with it. With
    // `more`, when nothing is handed back and writes queued meanwhile, the
    // writer keeps the turn and takes them instead, chained from *more in
    // their order, to try to send them at once (SendQueued) before it
    // finishes again. Takes no memory and throws nothing.
    void Finish(const WriteList& batch, const WriteList& rest,
                QueuedWrite** more = nullptr) noexcept;
    // Ends the turn for the chain of writes taken with it, each with its
    // result; none is handed back.
    void Finish(QueuedWrite* taken) noexcept;
    // The turn for a write alone: taken (the write marked taken) when no
    // writer holds it, and so none waits for it; false otherwise, nothing
    // done.
    bool TakeIfFree(QueuedWrite& write);
    // Ends the turn TakeIfFree took, for a write that went out whole, when
    // no write queued meanwhile (Finish with the write as the batch);
    // false, the turn still held, when one did.
    bool ReleaseIfNoneQueued();
    // Waits until no writer holds the turn (a close: every writer after it
    // finds the transport closed).
    void WaitForWriter();
    size_t Queued();
    // Posts the result to the caller of a finished write: the last the
    // writer touches of it.
    static void PostFinished(QueuedWrite* write) noexcept;

   private:
    // Under the lock: puts the chain of writes (in their order) before the
    // queued ones.
    void Requeue(const WriteList& rest);
    // Under the lock: takes every queued write (marked taken) and returns
    // the first; the queue is empty then.
    QueuedWrite* TakeQueued();
    // Posts the result to the caller of each finished write, then the turn
    // to next (when given) or frees it (unless the writer kept it).
    template <class ForEachFinished>
    void Pass(ForEachFinished&& forEachFinished, QueuedWrite* next, bool kept) noexcept;

    std::mutex lock_;
    std::condition_variable free_;  // for WaitForWriter
    bool busy_ = false;             // a writer holds the turn; false with nothing queued
    // The queued writes, chained through link from the first to the last.
    QueuedWrite* first_ = nullptr;
    QueuedWrite* last_ = nullptr;
    size_t queued_ = 0;
  };

  // What a writer holds the turn with: the writes it took, chained from its
  // own (or, later, those it took after its own was done). The normal course
  // settles each of them and passes the turn on (WriterTurn::Finish); a
  // failure inside the library on the way (an exception: memory refused for
  // a list, an error text) leaves that to GiveBack, at the end of the
  // writer's scope (utils::HeldTurn): part of a write may have gone out, so
  // the transport closes with `abandoned_`, which every write taken and not
  // settled gets as its result, and the turn passes on.
  struct Holding {
    StreamTransport& transport;
    QueuedWrite* taken;
    void GiveBack() noexcept;
  };
  using HeldTurn = utils::HeldTurn<Holding>;

  // Sends a batch taken with the turn, whose first write is the caller's
  // own, and sets each write's result, for as long as the caller's own write
  // is not done: what is left then goes into *rest, for its own callers to
  // finish, so no caller waits past its deadline writing for another. True
  // when a write cut off part way closed the transport now.
  // What a raw write gave.
  struct SendOutcome {
    WriteResult result = WriteResult::Done;
    size_t written = 0;
    std::string error;
  };
  // first, when given, is the outcome of the first raw write of the batch
  // (a write alone), made after the turn was taken and the transport found
  // open. The other writes that give up at their deadline (nothing of them
  // went out) leave batch and the chain the caller holds, and their callers
  // return then (ReleaseGivenUp): a write waits for another only while its
  // own deadline has not passed.
  bool WriteBatch(WriteList& batch, WriteList* rest, SendOutcome* first = nullptr);
  // Takes the writes whose deadline is not after passed out of left (the
  // writes not yet out, in the order of batch), each with its result set;
  // those but the first (the caller's own) also leave batch and the chain
  // of its writes, and are posted.
  static void ReleaseGivenUp(WriteList& batch, WriteList& left, Deadline passed) noexcept;
  // One send of writes queued behind a writer whose own write is done, with
  // no wait for room: each write that went out whole is done, a failure
  // fails them all, and what found no room goes into *rest (the first
  // perhaps part way out), for its own callers to finish towards their own
  // deadlines. It saves them a turn handed over between threads.
  void SendQueued(const WriteList& batch, WriteList* rest);
  // One raw write, within deadline, of the writes in `left` joined (the
  // first from byte `sent` on). The writes that went out whole are done and
  // leave `left`, and `sent` becomes how much of the new first went out; a
  // failure fails every write left and empties it. joined is the room the
  // writes are joined in.
  WriteResult SendJoined(WriteList& left, size_t& sent, Deadline deadline,
                         std::string& joined);
  // What SendJoined does with the outcome of its raw write.
  WriteResult Settle(WriteList& left, size_t& sent, const SendOutcome& outcome);
  // The failure of a write cut off part way: closes the transport (the
  // caller finishes the close once the turn is free); true when it closed
  // it now.
  bool CloseCutOff(size_t written, size_t size, CommErr* result);

  // The failure of any operation on a closed transport; null while open.
  CommErr ClosedError();
  // The two steps of a close: marking the transport closed with its reason
  // (null: an ordinary close; false when it was closed already), then
  // waking and waiting for the reader and writer and releasing the device.
  bool MarkClosed(CommErr reason);
  CommErr FinishClose();
  CommErr ReadFailure(const std::string& text);
  CommErr WriteBuffer(const uint8_t* data, size_t size, Deadline deadline,
                      const AnswerWait* answer = nullptr);
  // The lines, each followed by "\n", in one write.
  CommErr WriteJoinedLines(const std::vector<std::string>& lines, Deadline deadline,
                           const AnswerWait* answer);
  // Refills the buffer, waiting for data until the deadline (kNoDeadline:
  // as long as it takes); null on success.
  CommErr Fill(Deadline deadline = kNoDeadline);
  // The line reads, giving up at the deadline (kNoDeadline: never).
  CommErr ReadLineBy(std::string* line, Deadline deadline);

  const Texts texts_;
  // The failure of the writes a writer gave up when it failed inside the
  // library, and the transport's close reason then; made beforehand, since
  // giving up must not need memory.
  const CommErr abandoned_;
  std::mutex readerLock_;
  WriterTurn writerTurn_;
  std::mutex lock_;
  // Set once, under lock_; read without it by the checks on every
  // operation.
  std::atomic<bool> isClosed_{false};
  CommErr closeReason_;  // guarded by lock_; null after an ordinary Close
  // Guarded by readerLock_.
  uint8_t buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
  std::string partial_;  // the start of a line whose end has not arrived
};

class SerialPort final : public StreamTransport {
 public:
  explicit SerialPort(std::unique_ptr<serial::Port> port);
  ~SerialPort() override;

 protected:
  ssize_t RawRead(uint8_t* buffer, size_t size, std::string* error) override;
  WriteResult RawWrite(const uint8_t* data, size_t size, Deadline deadline, size_t* written,
                       std::string* error) override;
  void RawWake() override;
  bool RawRelease(std::string* error) override;

 private:
  std::unique_ptr<serial::Port> port_;
  serial::PortErr closeResult_;
};

class TCPConnection final : public StreamTransport {
 public:
  // Takes over a connected stream socket.
  explicit TCPConnection(int fd);
  ~TCPConnection() override;

 protected:
  ssize_t RawRead(uint8_t* buffer, size_t size, std::string* error) override;
  WriteResult RawWrite(const uint8_t* data, size_t size, Deadline deadline, size_t* written,
                       std::string* error) override;
  ssize_t RawReadUntil(uint8_t* buffer, size_t size, Deadline deadline,
                       std::string* error) override;
  bool RawReadsUntil() override { return true; }
  void RawWake() override;
  bool RawRelease(std::string* error) override;

 private:
  // Sets the socket's receive time-out (zero: none) unless it has it
  // already; false when the system refused it.
  bool SetReceiveTimeout(std::chrono::milliseconds timeout);

  int fd_;
  // The socket's receive time-out now; guarded by the reader's lock. A read
  // with a deadline blocks in recv for a slice of the time left, so while
  // the slices stay the same a read costs one system call; the last
  // stretch before the deadline waits in poll, which keeps to it closely.
  std::chrono::milliseconds receiveTimeout_{0};
};

// Opens the port at the given speed, 8 data bits, no parity, 1 stop bit.
std::pair<std::shared_ptr<SerialPort>, CommErr> OpenSerial(const std::string& portName,
                                                           int32_t baudRate);

// Connects to host:port; a host containing ":" is an IPv6 literal. The
// lookup and the connect have no time limit of their own (the system's
// apply); a stop (when given, also one requested before the call) ends
// either at once, and the open fails with "connection is closed". A lookup
// given up on finishes on its own (utils::LookUpHost).
std::pair<std::shared_ptr<TCPConnection>, CommErr> OpenTCP(const std::string& hostName,
                                                           int32_t port,
                                                           std::stop_token stop = {});

// The address OpenTCP dials: "[host]:port" for IPv6 literals, else "host:port".
std::string TcpAddress(const std::string& hostName, int32_t port);

// Reads block until the transport is closed, then fail with
// ConnectionClosed; writes fail at once with ConnectionFailed.
class MockConnection final : public IO {
 public:
  CommErr Close() override;
  bool IsClosed() override;
  CommErr Read(int32_t n, std::vector<uint8_t>* out) override;
  CommErr ReadLine(std::string* line) override;
  CommErr Write(std::span<const uint8_t> bytes) override;
  CommErr WriteLines(const std::vector<std::string>& lines) override;

 private:
  void WaitClosed();

  std::mutex lock_;
  std::condition_variable closed_;
  bool isClosed_ = false;
};

}  // namespace communication
