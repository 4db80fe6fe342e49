// The device's stored stream and PVT buffers: print, erase, list. These
// address the device alone; no stream record is involved.
#include <cstdint>
#include <cstdlib>

#include "commands/command_error.h"
#include "commands/singles.h"
#include "stream/stream.h"
#include "stream/words.h"
#include "utils/format.h"
#include "utils/regex.h"

namespace stream {

namespace {

// Never freed: a request still listing while the process exits finds it.
const utils::Regex& TrailingDigitsPattern() {
  // Built on first use, once even when two requests arrive together. The "$" ties the match to the
  // end of the line, so digits earlier in the text are passed over.
  static const auto* pattern = new utils::Regex("(\\d+)$");
  return *pattern;
}

// "buffer 12" gives 12. A line that does not end in digits gives 0, so the caller cannot tell it
// from a line that ends in 0.
int32_t TrailingNumber(const std::string& line) {
  utils::RegexMatch match;
  if (!TrailingDigitsPattern().Search(line, &match)) return 0;
  const std::string digits(match.Group(1));
  // More digits than an int32 holds cannot name a buffer; read them as 0.
  if (digits.size() > 10) return 0;
  // At most ten digits get this far, so strtoll cannot overflow. 2147483647 is kept, while
  // 2147483648 and above become 0.
  const long long v = std::strtoll(digits.c_str(), nullptr, 10);
  return v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

}  // namespace

// The handlers capture this manager, so it must live as long as the gateway can call them.
void streamManager::registerBufferCallbacks() {
  gateway_.Register<dto::StreamBufferGetContentRequest, dto::StreamBufferGetContentResponse>(
      "device/stream_buffer_get_content", [this](dto::StreamBufferGetContentRequest& req) -> gateway::Reply {
        auto [requests, rerr] = devices_.GetRequests(req.interfaceId);
        if (rerr) return rerr;
        auto [replies, err] = commands::SingleCommandMultiResponse(
            *requests, {req.device, 0, 0, utils::Sprintf("%s buffer %d print", KindWord(req.pvt), req.bufferNumber)});
        if (err) {
          // The pointer is tested before Data() because the error may be of another kind. Only
          // "BADDATA" gets the hint about the buffer id; other errors go back unchanged.
          const auto* failed = commands::AsCommandFailed(err);
          if (failed && failed->Data() == "BADDATA")
            return errors::Err(commands::NewErrFromExisting(
                "Verify that the buffer id is correct and that the buffer exists.", *failed));
          return err;
        }
        auto out = std::make_unique<dto::StreamBufferGetContentResponse>();
        // Starts at 1 because the first reply is not a line of the buffer. With that reply alone,
        // the list comes back empty.
        for (size_t i = 1; i < replies.size(); i++) out->bufferLines.push_back(replies[i].Data);
        return out;
      });
  gateway_.Register<dto::StreamBufferEraseRequest>(
      "device/stream_buffer_erase", [this](dto::StreamBufferEraseRequest& req) -> gateway::Reply {
        const std::string command = utils::Sprintf("%s buffer %d erase", KindWord(req.pvt), req.bufferNumber);
        auto [requests, rerr] = devices_.GetRequests(req.interfaceId);
        if (rerr) return rerr;
        auto [reply, err] = commands::SingleCommandDevice(*requests, {req.interfaceId, req.device}, command);
        if (err) {
          const auto* failed = commands::AsCommandFailed(err);
          if (failed && failed->Data() == "STATUSBUSY")
            return errors::Err(
                commands::NewErrFromExisting("Stream buffer is busy. Disable the stream first.", *failed));
          return err;
        }
        // An empty reply means success, as this path is registered without a response type.
        return gateway::Reply();
      });
  gateway_.Register<dto::StreamBufferList, dto::IntArrayResponse>(
      "device/stream_buffer_list", [this](dto::StreamBufferList& req) -> gateway::Reply {
        auto [requests, rerr] = devices_.GetRequests(req.interfaceId);
        if (rerr) return rerr;
        auto [replies, err] = commands::SingleCommandMultiResponse(
            *requests, {req.device, 0, 0, req.pvt ? "pvt buffer list" : "stream buffer list"});
        if (err) return err;
        auto out = std::make_unique<dto::IntArrayResponse>();
        // Every reply is tested, the first included, and those not starting with "buffer" are
        // skipped. Data shorter than six characters simply fails the comparison. "buffer 3" adds 3
        // to the list.
        for (const auto& line : replies)
          if (line.Data.compare(0, 6, "buffer") == 0) out->values.push_back(TrailingNumber(line.Data));
        return out;
      });
}

}  // namespace stream
