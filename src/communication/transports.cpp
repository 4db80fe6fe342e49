#include "communication/transports.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>

#include "communication/log.h"
#include "utils/host_lookup.h"
#include "utils/poll_timeout.h"

namespace communication {

// ---- stream transports ------------------------------------------------------------------

size_t StreamTransport::WriterTurn::Queued() {
  std::lock_guard guard(lock_);
  return queued_;
}

StreamTransport::WriterTurn::Joined StreamTransport::WriterTurn::Join(QueuedWrite& write) {
  // Before the write can be seen queued: from then on only writers post.
  write.word->Begin(QueuedWrite::kWaiting);
  {
    std::lock_guard guard(lock_);
    write.link = nullptr;
    if (!busy_) {
      busy_ = true;
      write.taken = true;
      return Joined::kWrite;
    }
    if (last_) {
      last_->link = &write;
    } else {
      first_ = &write;
    }
    last_ = &write;
    queued_++;
  }
  // Until the deadline the caller sleeps for its write or, when the write
  // is quiet, for what comes after it. A write taken into a batch when the
  // deadline passes is settled by the batch's writer, whose raw write ends
  // by the earliest deadline in the batch: one of which nothing went out
  // then gives up and is posted at once, one that went out is done, and
  // one part way out (only ever the first handed on) is its caller's own.
  // The caller then asks to be woken for it and waits for that post.
  bool late = false;
  for (;;) {
    const uint32_t state = write.word->WaitWhileState(QueuedWrite::kWaiting,
                                                      late ? kNoDeadline : write.deadline, late);
    if (state == QueuedWrite::kFinished) return Joined::kFinished;
    if (state == QueuedWrite::kHanded) return Joined::kWrite;
    if (late || std::chrono::steady_clock::now() < write.deadline) continue;
    std::lock_guard guard(lock_);
    if (!write.taken) {
      QueuedWrite* before = nullptr;
      for (QueuedWrite* at = first_; at != &write; at = at->link) before = at;
      (before ? before->link : first_) = write.link;
      if (last_ == &write) last_ = before;
      queued_--;
      return Joined::kTimedOut;
    }
    late = true;
  }
}

void StreamTransport::WriterTurn::Requeue(const WriteList& rest) {
  if (rest.empty()) return;
  for (size_t i = 0; i + 1 < rest.size(); i++) rest[i]->link = rest[i + 1];
  rest.back()->link = first_;
  if (!first_) last_ = rest.back();
  first_ = rest.front();
  queued_ += rest.size();
}

StreamTransport::QueuedWrite* StreamTransport::WriterTurn::TakeQueued() {
  QueuedWrite* taken = first_;
  for (QueuedWrite* write = first_; write; write = write->link) write->taken = true;
  first_ = last_ = nullptr;
  queued_ = 0;
  return taken;
}

void StreamTransport::WriterTurn::PostFinished(QueuedWrite* write) noexcept {
  utils::Wakeup* word = write->word;
  const bool quiet = write->quiet && !write->result;
  const uint32_t since = write->since;
  word->Post(QueuedWrite::kFinished, quiet, since);
}

template <class ForEachFinished>
void StreamTransport::WriterTurn::Pass(ForEachFinished&& forEachFinished, QueuedWrite* next,
                                       bool kept) noexcept {
  // The writers of the batch return, and the next holds the turn. Each
  // post is the last this writer touches of that write.
  forEachFinished(&PostFinished);
  if (next) {
    next->word->Post(QueuedWrite::kHanded, false, 0);
  } else if (!kept) {
    free_.notify_all();
  }
}

void StreamTransport::WriterTurn::Finish(const WriteList& batch, const WriteList& rest,
                                         QueuedWrite** more) noexcept {
  QueuedWrite* next = nullptr;
  bool kept = false;
  {
    std::lock_guard guard(lock_);
    Requeue(rest);
    if (!first_) {
      busy_ = false;
    } else if (more && rest.empty()) {
      kept = true;
      *more = TakeQueued();
    } else {
      // The writes queued go to the first of them, chained from it.
      next = TakeQueued();
    }
  }
  Pass(
      [&](auto post) {
        for (QueuedWrite* write : batch) {
          if (!rest.empty() && std::find(rest.begin(), rest.end(), write) != rest.end()) continue;
          post(write);
        }
      },
      next, kept);
}

void StreamTransport::WriterTurn::Finish(QueuedWrite* taken) noexcept {
  QueuedWrite* next = nullptr;
  {
    std::lock_guard guard(lock_);
    if (!first_) {
      busy_ = false;
    } else {
      next = TakeQueued();
    }
  }
  Pass(
      [&](auto post) {
        // The link is read before the post, after which the write may be gone.
        for (QueuedWrite* write = taken; write;) {
          QueuedWrite* const following = write->link;
          post(write);
          write = following;
        }
      },
      next, false);
}

bool StreamTransport::WriterTurn::TakeIfFree(QueuedWrite& write) {
  std::lock_guard guard(lock_);
  if (busy_) return false;
  busy_ = true;
  write.taken = true;
  return true;
}

bool StreamTransport::WriterTurn::ReleaseIfNoneQueued() {
  {
    std::lock_guard guard(lock_);
    if (first_) return false;
    busy_ = false;
  }
  // The write's caller is this writer, so nobody sleeps on its word.
  free_.notify_all();
  return true;
}

void StreamTransport::WriterTurn::WaitForWriter() {
  std::unique_lock guard(lock_);
  free_.wait(guard, [&] { return !busy_; });
}

bool StreamTransport::IsClosed() { return isClosed_.load(); }

CommErr StreamTransport::ClosedError() {
  if (!isClosed_.load()) return nullptr;
  std::lock_guard lock(lock_);
  return closeReason_ ? closeReason_ : ErrConnectionClosed();
}

CommErr StreamTransport::Close() {
  if (!MarkClosed(nullptr)) return nullptr;
  return FinishClose();
}

bool StreamTransport::MarkClosed(CommErr reason) {
  std::lock_guard lock(lock_);
  if (isClosed_.load()) return false;
  closeReason_ = std::move(reason);
  isClosed_.store(true);
  return true;
}

CommErr StreamTransport::FinishClose() {
  RawWake();
  // A woken reader or writer leaves promptly; once it has, no raw operation
  // can start again, since each checks the closed state after it has taken
  // its lock or turn. Nobody else holds both, so one after the other is safe.
  { std::lock_guard reader(readerLock_); }
  writerTurn_.WaitForWriter();
  std::string error;
  if (!RawRelease(&error)) return ErrConnectionFailed(texts_.close + error);
  return nullptr;
}

CommErr StreamTransport::ReadFailure(const std::string& text) {
  if (CommErr closed = ClosedError()) return closed;
  return ErrConnectionFailed(texts_.read + text);
}

CommErr StreamTransport::Fill(Deadline deadline) {
  std::string error;
  const ssize_t n = deadline == kNoDeadline ? RawRead(buffer_, sizeof buffer_, &error)
                                            : RawReadUntil(buffer_, sizeof buffer_, deadline, &error);
  if (n > 0) {
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    return nullptr;
  }
  if (n == kReadTimedOut) return ErrWriteTimeout(texts_.read + std::string("no data before the time-out"));
  return ReadFailure(n == 0 ? std::string("EOF") : error);
}

CommErr StreamTransport::ReadLine(std::string* line) { return ReadLineBy(line, kNoDeadline); }

bool StreamTransport::ReadsUntil() { return RawReadsUntil(); }

CommErr StreamTransport::ReadLineUntil(std::string* line, Deadline deadline) {
  if (!RawReadsUntil()) return ErrNotSupported("This transport cannot read with a time limit.");
  return ReadLineBy(line, deadline);
}

CommErr StreamTransport::ReadLineBy(std::string* line, Deadline deadline) {
  if (CommErr closed = ClosedError()) return closed;
  std::lock_guard reader(readerLock_);
  if (CommErr closed = ClosedError()) return closed;
  for (;;) {
    const uint8_t* start = buffer_ + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl) {
      size_t length = static_cast<const uint8_t*>(nl) - start;
      std::string_view piece(reinterpret_cast<const char*>(start), length);
      begin_ += length + 1;
      if (partial_.empty()) {
        line->assign(TrimSpace(piece));
      } else {
        partial_.append(piece);
        line->assign(TrimSpace(partial_));
        partial_.clear();
      }
      return nullptr;
    }
    partial_.append(reinterpret_cast<const char*>(start), end_ - begin_);
    begin_ = end_ = 0;
    if (partial_.size() > kMaxLineLength) {
      partial_.clear();
      return ReadFailure("line longer than " + std::to_string(kMaxLineLength) + " bytes");
    }
    // What arrived of the line stays for the next read when the deadline
    // passes; at the end of the stream it is dropped.
    if (CommErr err = Fill(deadline)) {
      if (err->Kind() != CommErrKind::Timeout) partial_.clear();
      return err;
    }
  }
}

CommErr StreamTransport::Read(int32_t n, std::vector<uint8_t>* out) {
  out->clear();
  if (CommErr closed = ClosedError()) return closed;
  std::lock_guard reader(readerLock_);
  if (CommErr closed = ClosedError()) return closed;
  size_t want = n > 0 ? static_cast<size_t>(n) : 0;
  out->reserve(want);
  while (out->size() < want) {
    if (begin_ == end_) {
      if (CommErr err = Fill()) {
        out->clear();
        return err;
      }
    }
    size_t take = std::min(want - out->size(), end_ - begin_);
    out->insert(out->end(), buffer_ + begin_, buffer_ + begin_ + take);
    begin_ += take;
  }
  return nullptr;
}

StreamTransport::StreamTransport(Texts texts)
    : texts_(texts),
      abandoned_(ErrConnectionFailed(
          std::string(texts.write) +
          "a write failed inside the library; the connection was closed, since part of it may have "
          "gone out and a partly written command leaves the stream undefined")) {}

void StreamTransport::Holding::GiveBack() noexcept {
  // Closed before the turn passes on, so no other writer adds to a line
  // that may be broken; the writes queued then fail with the reason.
  const bool closedNow = transport.MarkClosed(transport.abandoned_);
  transport.writerTurn_.Finish(taken);
  if (!closedNow) return;
  try {
    LogLine(transport.abandoned_->Error());
    transport.FinishClose();
  } catch (...) {
    // Nothing more can be done here; the transport stays closed.
  }
}

CommErr StreamTransport::WriteBuffer(const uint8_t* data, size_t size, Deadline deadline,
                                     const AnswerWait* answer) {
  if (CommErr closed = ClosedError()) return closed;
  QueuedWrite write(data, size, deadline, answer, abandoned_);
  // From when this caller takes the turn until it passes the turn on,
  // whatever ends the call, an exception included, passes it on.
  Holding holding{*this, &write};
  HeldTurn held;
  // A write alone (no writer holds the turn, so none waits for it) goes out
  // at once. Unless it goes out whole with no write queued meanwhile, it
  // goes on below as a batch of its own, from what its raw write gave.
  std::optional<SendOutcome> first;
  if (writerTurn_.TakeIfFree(write)) {
    held.Hold(&holding);
    if (!isClosed_.load()) {
      SendOutcome& outcome = first.emplace();
      outcome.result = RawWrite(data, size, deadline, &outcome.written, &outcome.error);
      if (outcome.result == WriteResult::Done && writerTurn_.ReleaseIfNoneQueued()) {
        held.Done();
        return nullptr;
      }
    }
  } else {
    switch (writerTurn_.Join(write)) {
      case WriterTurn::Joined::kTimedOut:
        return ErrWriteTimeout(texts_.write + std::string("no turn to write before the time-out"));
      case WriterTurn::Joined::kFinished:
        return write.result;
      case WriterTurn::Joined::kWrite:
        held.Hold(&holding);
        break;
    }
  }
  // The writes this caller holds the turn with, its own first, listed in a
  // room on its stack unless they are many.
  alignas(std::max_align_t) std::byte room[64 * sizeof(QueuedWrite*)];
  std::pmr::monotonic_buffer_resource arena(room, sizeof room);
  WriteList batch(&arena);
  for (QueuedWrite* taken = &write; taken; taken = taken->link) batch.push_back(taken);
  // A write cut off closes the transport; the close ends once the turn is
  // free.
  WriteList rest(&arena);
  const bool cutOff = WriteBatch(batch, &rest, first ? &*first : nullptr);
  // The other writes of the batch may go now. Those queued meanwhile this
  // writer tries to send itself, unless the transport has just closed.
  QueuedWrite* more = nullptr;
  writerTurn_.Finish(batch, rest, cutOff ? nullptr : &more);
  if (!more) {
    held.Done();  // passed on
  } else {
    holding.taken = more;
    WriteList moreList(&arena);
    for (QueuedWrite* taken = more; taken; taken = taken->link) moreList.push_back(taken);
    WriteList moreRest(&arena);
    SendQueued(moreList, &moreRest);
    writerTurn_.Finish(moreList, moreRest);
    held.Done();
  }
  if (cutOff) FinishClose();
  return write.result;
}

StreamTransport::WriteResult StreamTransport::SendJoined(WriteList& left,
                                                        size_t& sent, Deadline deadline,
                                                        std::string& joined) {
  const uint8_t* data = left.front()->data + sent;
  size_t size = left.front()->size - sent;
  if (left.size() > 1) {
    joined.assign(reinterpret_cast<const char*>(data), size);
    for (size_t i = 1; i < left.size(); i++) {
      joined.append(reinterpret_cast<const char*>(left[i]->data), left[i]->size);
    }
    data = reinterpret_cast<const uint8_t*>(joined.data());
    size = joined.size();
  }
  SendOutcome outcome;
  outcome.result = RawWrite(data, size, deadline, &outcome.written, &outcome.error);
  return Settle(left, sent, outcome);
}

StreamTransport::WriteResult StreamTransport::Settle(WriteList& left, size_t& sent,
                                                    const SendOutcome& outcome) {
  const WriteResult result = outcome.result;
  // The writes that went out whole are done.
  size_t out = sent + outcome.written;
  size_t done = 0;
  while (done < left.size() && out >= left[done]->size) {
    out -= left[done]->size;
    left[done]->result = nullptr;
    done++;
  }
  left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(done));
  sent = out;
  if (result == WriteResult::Failed && !left.empty()) {
    CommErr failure = ClosedError();
    if (!failure) failure = ErrConnectionFailed(texts_.write + outcome.error);
    for (QueuedWrite* write : left) write->result = failure;
    left.clear();
  }
  return result;
}

void StreamTransport::SendQueued(const WriteList& batch,
                                 WriteList* rest) {
  if (CommErr closed = ClosedError()) {
    for (QueuedWrite* write : batch) write->result = closed;
    return;
  }
  WriteList left(batch.begin(), batch.end(), batch.get_allocator());
  size_t sent = batch.front()->sent;
  std::string joined;
  // A deadline long past: whatever finds no room stays for its caller.
  SendJoined(left, sent, Deadline{}, joined);
  if (left.empty()) return;
  left.front()->sent = sent;
  *rest = std::move(left);
}

bool StreamTransport::CloseCutOff(size_t written, size_t size, CommErr* result) {
  const std::string reason =
      texts_.write + std::string("a write did not finish within its time-out (") +
      std::to_string(written) + " of " + std::to_string(size) +
      " bytes sent); the connection was closed, since a partly written command leaves the "
      "stream undefined";
  CommErr cutOff = ErrWriteCutOff(reason);
  CommErr closeReason = ErrConnectionFailed(reason);
  LogLine(reason);
  // Closed before the turn passes on, so no other writer adds to the
  // broken line. Nothing after the mark may throw: the writer that closed
  // the transport must finish the close.
  const bool closedNow = MarkClosed(std::move(closeReason));
  *result = std::move(cutOff);
  return closedNow;
}

void StreamTransport::ReleaseGivenUp(WriteList& batch, WriteList& left, Deadline passed) noexcept {
  auto gaveUp = [&](const QueuedWrite* write) { return write->deadline <= passed; };
  // The writes kept move to the front of batch in their order, the others
  // behind them. left holds the writes not yet out, in the order of batch;
  // the caller's own (the first) is never released here.
  size_t kept = 0;
  size_t at = 0;
  for (size_t i = 0; i < batch.size(); i++) {
    QueuedWrite* const write = batch[i];
    const bool notOut = at < left.size() && left[at] == write;
    if (notOut) at++;
    if (i > 0 && notOut && gaveUp(write)) continue;
    std::swap(batch[kept++], batch[i]);
  }
  left.erase(std::remove_if(left.begin(), left.end(), gaveUp), left.end());
  if (kept == batch.size()) return;
  // Nothing the writer holds leads to them any more when they are posted
  // (after its post a write may be gone): not left, not the chain.
  for (size_t i = 0; i + 1 < kept; i++) batch[i]->link = batch[i + 1];
  batch[kept - 1]->link = nullptr;
  for (size_t i = kept; i < batch.size(); i++) WriterTurn::PostFinished(batch[i]);
  batch.resize(kept);
}

bool StreamTransport::WriteBatch(WriteList& batch,
                                 WriteList* rest, SendOutcome* first) {
  if (CommErr closed = first ? nullptr : ClosedError()) {
    for (QueuedWrite* write : batch) write->result = closed;
    return false;
  }
  // The writes not yet out, and how much of the first of them went out.
  WriteList left(batch.begin(), batch.end(), batch.get_allocator());
  size_t sent = batch.front()->sent;
  std::string joined;
  // The caller's own write stays first until it is done.
  while (!left.empty() && left.front() == batch.front()) {
    Deadline deadline = left.front()->deadline;
    for (size_t i = 1; i < left.size(); i++) deadline = std::min(deadline, left[i]->deadline);
    const WriteResult result =
        first ? Settle(left, sent, *first) : SendJoined(left, sent, deadline, joined);
    first = nullptr;
    if (result != WriteResult::TimedOut || left.empty()) return false;
    // The raw write's deadline passed (it counts as passed even if the
    // transport gave up a moment before it). The writes whose own deadline
    // has passed give up: one of which nothing went out alone, leaving the
    // stream as it was; one cut off part way closes the transport, and the
    // writes behind it fail with the reason. When the write whose deadline
    // it was went out whole, the others go on towards their own.
    const Deadline passed = std::max<Deadline>(std::chrono::steady_clock::now(), deadline);
    auto expired = [&](const QueuedWrite* write) { return write->deadline <= passed; };
    if (sent > 0 && expired(left.front())) {
      const bool closedNow = CloseCutOff(sent, left.front()->size, &left.front()->result);
      const CommErr closed = ClosedError();
      for (size_t i = 1; i < left.size(); i++) left[i]->result = closed;
      return closedNow;
    }
    for (QueuedWrite* write : left) {
      if (expired(write)) {
        write->result =
            ErrWriteTimeout(texts_.write + std::string("no room on the line before the time-out"));
      }
    }
    // They leave; the other callers among them return now, not when this
    // writer is done: it may be held long after, its own write going on
    // towards a far deadline on a full line.
    ReleaseGivenUp(batch, left, passed);
  }
  if (!left.empty()) {
    left.front()->sent = sent;
    *rest = std::move(left);
  }
  return false;
}

CommErr StreamTransport::Write(std::span<const uint8_t> bytes) {
  return WriteBuffer(bytes.data(), bytes.size(), kNoDeadline);
}

CommErr StreamTransport::WriteUntil(std::span<const uint8_t> bytes, Deadline deadline) {
  return WriteBuffer(bytes.data(), bytes.size(), deadline);
}

CommErr StreamTransport::WriteLines(const std::vector<std::string>& lines) {
  return WriteLinesUntil(lines, kNoDeadline);
}

CommErr StreamTransport::WriteLinesUntil(const std::vector<std::string>& lines,
                                         Deadline deadline) {
  return WriteJoinedLines(lines, deadline, nullptr);
}

CommErr StreamTransport::WriteLinesThenWait(const std::vector<std::string>& lines,
                                            Deadline deadline, const AnswerWait& answer) {
  return WriteJoinedLines(lines, deadline, &answer);
}

CommErr StreamTransport::WriteJoinedUntil(std::string_view joined, Deadline deadline) {
  return WriteBuffer(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), deadline);
}

CommErr StreamTransport::WriteJoinedThenWait(std::string_view joined, Deadline deadline,
                                             const AnswerWait& answer) {
  return WriteBuffer(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), deadline, &answer);
}

CommErr StreamTransport::WriteJoinedLines(const std::vector<std::string>& lines,
                                          Deadline deadline, const AnswerWait* answer) {
  size_t total = 0;
  for (const std::string& l : lines) total += l.size() + 1;
  // A command's lines are short: they are joined on the stack unless long.
  char small[512];
  std::string large;
  char* out = small;
  if (total > sizeof small) {
    large.resize(total);
    out = large.data();
  }
  size_t at = 0;
  for (const std::string& l : lines) {
    std::memcpy(out + at, l.data(), l.size());
    at += l.size();
    out[at++] = '\n';
  }
  return WriteBuffer(reinterpret_cast<const uint8_t*>(out), total, deadline, answer);
}

// ---- serial ----------------------------------------------------------------------------

SerialPort::SerialPort(std::unique_ptr<serial::Port> port)
    : StreamTransport({"Cannot read from serial port: ", "Cannot write to serial port: ",
                       "Cannot close serial port: "}),
      port_(std::move(port)) {}

SerialPort::~SerialPort() { Close(); }

ssize_t SerialPort::RawRead(uint8_t* buffer, size_t size, std::string* error) {
  auto [n, err] = port_->Read({buffer, size});
  if (err) {
    *error = err->Error();
    return -1;
  }
  return static_cast<ssize_t>(n);
}

StreamTransport::WriteResult SerialPort::RawWrite(const uint8_t* data, size_t size,
                                                  Deadline deadline, size_t* written,
                                                  std::string* error) {
  auto [n, err] = port_->WriteUntil({data, size}, deadline);
  *written = n;
  if (err) {
    *error = err->Error();
    return WriteResult::Failed;
  }
  return n == size ? WriteResult::Done : WriteResult::TimedOut;
}

void SerialPort::RawWake() {
  // The port's own close wakes its reader and writer through its pipe and
  // waits for them before it releases the device.
  closeResult_ = port_->Close();
}

bool SerialPort::RawRelease(std::string* error) {
  if (closeResult_) *error = closeResult_->Error();
  return !closeResult_;
}

std::pair<std::shared_ptr<SerialPort>, CommErr> OpenSerial(const std::string& portName,
                                                           int32_t baudRate) {
  LogLineWith([&] { return "Opening " + portName; });
  serial::Mode mode;
  mode.BaudRate = baudRate;
  mode.DataBits = 0;
  mode.parity = serial::Parity::None;
  mode.stopBits = serial::StopBits::One;
  auto [port, err] = serial::Port::Open(portName, mode);
  if (err) {
    if (err->HasCode() && err->Code() == serial::PortBusy) {
      return {nullptr, ErrSerialPortBusy(
                           "Cannot open serial port: Port is likely already opened by another "
                           "application. Please close the application that is using the port.")};
    }
    return {nullptr, ErrConnectionFailed("Cannot open serial port: " + err->Error())};
  }
  return {std::make_shared<SerialPort>(std::move(port)), nullptr};
}

// ---- TCP -------------------------------------------------------------------------------

TCPConnection::TCPConnection(int fd)
    : StreamTransport({"Cannot read from connection: ", "Cannot write to connection: ",
                       "Cannot close tcp connection: "}),
      fd_(fd) {}

TCPConnection::~TCPConnection() { Close(); }

namespace {

using std::chrono::milliseconds;

// A read with a deadline blocks in recv for a slice of the time left: the
// largest power of two milliseconds within it that the kernel's receive
// time-out, kept in scheduler ticks and fired by a timer wheel that may run
// up to an eighth late, still ends before the deadline. Powers of two keep
// the slice the same from one request to the next, so it is seldom set
// again. Below the shortest slice the read waits in poll. Zero: poll.
constexpr milliseconds kShortestSlice{16};
constexpr milliseconds kLongestSlice{1 << 16};
// More than the scheduler tick (4 ms at 250 Hz) that the time-out is
// rounded up to, and the tick it may start late by.
constexpr milliseconds kTickMargin{10};

milliseconds ReadSlice(std::chrono::steady_clock::duration left) {
  const auto room = std::chrono::duration_cast<milliseconds>((left - kTickMargin) * 7 / 8);
  if (room < kShortestSlice) return milliseconds::zero();
  milliseconds slice = kShortestSlice;
  while (slice < kLongestSlice && slice * 2 <= room) slice *= 2;
  return slice;
}

}  // namespace

bool TCPConnection::SetReceiveTimeout(milliseconds timeout) {
  if (timeout == receiveTimeout_) return true;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  receiveTimeout_ = timeout;
  return true;
}

ssize_t TCPConnection::RawRead(uint8_t* buffer, size_t size, std::string* error) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && receiveTimeout_ != milliseconds::zero()) {
      // The time-out left by a read with a deadline ended this wait, which
      // has none: from now on recv blocks for good.
      SetReceiveTimeout(milliseconds::zero());
      continue;
    }
    *error = std::strerror(errno);
    return -1;
  }
}

ssize_t TCPConnection::RawReadUntil(uint8_t* buffer, size_t size, Deadline deadline,
                                    std::string* error) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return kReadTimedOut;
    const milliseconds slice = ReadSlice(left);
    if (slice == milliseconds::zero() || !SetReceiveTimeout(slice)) {
      // The shutdown of a close ends the wait at once.
      const int timeoutMs = utils::PollTimeoutMs(left);
      pollfd ready{fd_, POLLIN, 0};
      const int n = ::poll(&ready, 1, timeoutMs);
      if (n < 0 && errno != EINTR) {
        *error = std::strerror(errno);
        return -1;
      }
      if (n <= 0) continue;
      // Readable (or hung up): the recv below returns at once.
    }
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the slice ended
    *error = std::strerror(errno);
    return -1;
  }
}

StreamTransport::WriteResult TCPConnection::RawWrite(const uint8_t* data, size_t size,
                                                     Deadline deadline, size_t* written,
                                                     std::string* error) {
  // Each send is non-blocking; the waits for room go through poll, which
  // both the deadline and the shutdown of a close end.
  *written = 0;
  while (*written < size) {
    ssize_t n = ::send(fd_, data + *written, size - *written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = std::strerror(errno);
      return WriteResult::Failed;
    }
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return WriteResult::TimedOut;
      timeoutMs = utils::PollTimeoutMs(left);
    }
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, timeoutMs) < 0 && errno != EINTR) {
      *error = std::strerror(errno);
      return WriteResult::Failed;
    }
  }
  return WriteResult::Done;
}

void TCPConnection::RawWake() {
  // close() alone does not reliably wake a thread blocked in recv();
  // shutdown does, for readers and writers alike.
  ::shutdown(fd_, SHUT_RDWR);
}

bool TCPConnection::RawRelease(std::string* error) {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

std::string TcpAddress(const std::string& hostName, int32_t port) {
  if (hostName.find(':') != std::string::npos) return "[" + hostName + "]:" + std::to_string(port);
  return hostName + ":" + std::to_string(port);
}

std::pair<std::shared_ptr<TCPConnection>, CommErr> OpenTCP(const std::string& hostName,
                                                           int32_t port, std::stop_token stop) {
  const std::string address = TcpAddress(hostName, port);
  LogLineWith([&] { return "Opening " + address; });
  auto fail = [&](const std::string& reason) {
    return std::pair<std::shared_ptr<TCPConnection>, CommErr>(
        nullptr, ErrConnectionFailed("Cannot establish tcp connection: dial tcp " + address +
                                     ": " + reason));
  };
  // The lookup runs on a thread of its own, which a stop leaves behind.
  auto [results, lookupError] = utils::LookUpHost(hostName, port, stop);
  if (!results.get()) return fail(lookupError);

  std::string lastError = "no address";
  int fd = -1;
  for (const addrinfo* ai = results.get(); ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    // The connect waits in poll, which a stop's shutdown of the socket
    // ends at once. The stop's callback, placed after the stop, runs at
    // once: a connect that starts after a close never waits.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::atomic<bool> stopped{false};
    int error = 0;
    {
      const std::stop_callback hook(stop, [fd, &stopped] {
        stopped = true;
        ::shutdown(fd, SHUT_RDWR);
      });
      error = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
      while ((error == EINPROGRESS || error == EINTR) && !stopped.load()) {
        pollfd connecting{fd, POLLOUT, 0};
        const int n = ::poll(&connecting, 1, 200);
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        socklen_t size = sizeof error;
        if (n < 0) error = errno;
        else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
    ::fcntl(fd, F_SETFL, flags);
    if (stopped.load()) {
      ::close(fd);
      return fail("connection is closed");
    }
    if (error == 0) break;
    lastError = std::string("connect: ") + std::strerror(error);
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return fail(lastError);
  // Commands are short lines answered at once: send them without delay.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::make_shared<TCPConnection>(fd), nullptr};
}

// ---- mock ------------------------------------------------------------------------------

CommErr MockConnection::Close() {
  {
    std::lock_guard lock(lock_);
    if (isClosed_) return nullptr;
    isClosed_ = true;
  }
  closed_.notify_all();
  return nullptr;
}

bool MockConnection::IsClosed() {
  std::lock_guard lock(lock_);
  return isClosed_;
}

void MockConnection::WaitClosed() {
  std::unique_lock lock(lock_);
  closed_.wait(lock, [&] { return isClosed_; });
}

CommErr MockConnection::Read(int32_t, std::vector<uint8_t>* out) {
  out->clear();
  WaitClosed();
  return ErrConnectionClosed();
}

CommErr MockConnection::ReadLine(std::string* line) {
  line->clear();
  WaitClosed();
  return ErrConnectionClosed();
}

CommErr MockConnection::Write(std::span<const uint8_t> bytes) {
  return ErrConnectionFailed("Mock connection cannot be used for communication: " +
                             std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

CommErr MockConnection::WriteLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) joined += ' ';
    joined += lines[i];
  }
  return ErrConnectionFailed("Mock connection cannot be used for communication: " + joined);
}

}  // namespace communication
