/*
 * Turns a message router's JSON-RPC methods into typed calls and its callbacks into calls on a
 * Receiver, all over an RpcClient held by reference, which must outlive the RouterAPI. The version
 * exchange settles the client API, and RegisterReceiver needs such a version to know how a reply
 * carries its lines. Failures come back as plain errors whose text names the step that failed.
 * Outgoing calls block their caller, while replies and errors arrive on the client's dispatcher
 * thread.
 */
#include "message_router/router_api.h"

#include "communication/library_settings.h"
#include "utils/format.h"
#include "utils/utf8.h"

namespace messagerouter {
namespace {

// The router API the library requires: ^1.0.
constexpr utils::Version kRequiredApi{1, 0};

std::string Text(const utils::PlainErr& err) { return err ? err->Message() : std::string(); }

}  // namespace

std::string HostLanguageDisplayName(const std::string& code) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"cs", "C#"},   {"js", "JavaScript"}, {"py", "Python"}, {"cpp", "C++"},
      {"java", "Java"}, {"swift", "Swift"}, {"matlab", "MATLAB"},
  };
  // The match is exact, case included: "py" gives "Python", while "PY" falls through and comes
  // back as it is.
  for (const auto& [c, name] : kNames)
    if (code == c) return name;
  return code;
}

std::pair<nlohmann::json, utils::PlainErr> RouterAPI::Call(
    const std::string& method, nlohmann::json params, std::chrono::steady_clock::time_point deadline) {
  return rpc_.Call(method, std::move(params), deadline);
}

std::pair<ExchangeVersionsResult, utils::PlainErr> RouterAPI::ExchangeVersions() {
  // Both calls draw on this one deadline: with a limit of 10 s they have 20 s together, so a first
  // answer after 15 s leaves 5 s for the second.
  const auto deadline = std::chrono::steady_clock::now() + 2 * timeout_;
  auto [answer, err] = Call("status_getApiVersion", nlohmann::json::array(), deadline);
  if (err) return {{}, utils::NewPlainError("status_getApiVersion failed: " + Text(err))};
  if (!answer.is_string())
    return {{}, utils::NewPlainError("status_getApiVersion (parse) failed: the answer is not a text")};
  auto [server, parseErr] = utils::ParseVersion(answer.get<std::string>());
  if (parseErr) return {{}, utils::NewPlainError("status_getApiVersion (parse) failed: " + Text(parseErr))};
  // The major must match and the minor may only be higher: 1.0 and 1.3 pass, 2.0 and 0.9 do not.
  if (server.Major != kRequiredApi.Major || server.Minor < kRequiredApi.Minor) {
    return {{}, utils::NewPlainError("message router API not compatible: " + server.String() +
                                     " (required ^" + kRequiredApi.String() + ")")};
  }
  ExchangeVersionsResult result{server, {1, 0}};
  // A router below 1.2 is not sent client_setVersion, so the result keeps 1.0 as the client API.
  if (server.Minor < 2) return {result, nullptr};
  result.Client = {2, 0};
  nlohmann::json params = nlohmann::json::array({result.Client.String()});
  // The library's name goes along only from 1.3 on; a 1.2 router gets the version alone.
  if (server.Minor >= 3) {
    params.push_back(utils::Sprintf("QuarnKit Library %s (%s)",
                                    HostLanguageDisplayName(communication::GetHostLanguage()).c_str(),
                                    communication::kLibraryVersion));
  }
  auto [ignored, setErr] = Call("client_setVersion", std::move(params), deadline);
  if (setErr) return {{}, utils::NewPlainError("client_setVersion failed: " + Text(setErr))};
  return {result, nullptr};
}

std::pair<std::string, utils::PlainErr> RouterAPI::ResolveConnectionName(const std::string& name) {
  auto [answer, err] = Call("routing_listConnections", nlohmann::json::array(), Deadline());
  if (err || !answer.is_array())
    return {{}, utils::NewPlainError("Could not list message router connections")};
  std::vector<std::string> ids;
  for (const auto& c : answer) {
    if (!c.is_object()) return {{}, utils::NewPlainError("Could not list message router connections")};
    auto id = c.find("id");
    ids.push_back(id != c.end() && id->is_string() ? id->get<std::string>() : std::string());
  }
  if (ids.empty())
    return {{}, utils::NewPlainError("There are no connections available on this message router")};
  // An empty name stands for the sole connection; with two or more it is looked up like any other
  // name.
  if (name.empty() && ids.size() == 1) return {ids[0], nullptr};
  for (const auto& id : ids)
    if (id == name) return {name, nullptr};
  // The router's names are quoted as one text of the router's: joined
  // only as far as the quote can show.
  std::string all;
  for (const auto& id : ids) {
    // Tested before the append, so the text may pass the limit by one id; PeerText does the final
    // cut.
    if (all.size() > utils::kPeerTextLimit) break;
    if (!all.empty()) all += ", ";
    all += id;
  }
  return {{}, utils::NewPlainError("Connection " + name + " not available. Choose one of [" + utils::PeerText(all) +
                                   "]")};
}

utils::PlainErr RouterAPI::Warmup(const std::string& name) {
  auto [ignored, err] = Call("routing_warmup", nlohmann::json::array({name}), Deadline());
  if (err) return utils::NewPlainError("Could not warm up connection " + name + ": " + Text(err));
  return nullptr;
}

utils::PlainErr RouterAPI::Cooldown(const std::string& name) {
  auto [ignored, err] = Call("routing_cooldown", nlohmann::json::array({name}), Deadline());
  if (err) return utils::NewPlainError("Could not cooldown connection " + name + ": " + Text(err));
  return nullptr;
}

utils::PlainErr RouterAPI::WriteLine(const std::string& name, const std::string& line,
                                     uint32_t messageNo, messagerouter::Deadline deadline, bool* timedOut) {
  // No answer comes back, so success means the line was written to the stream, not that the router
  // accepted it.
  auto err = rpc_.Notify("routing_sendMessage", nlohmann::json::array({name, line, messageNo}),
                         deadline, timedOut);
  if (err) return utils::NewPlainError("Writeline error " + name + ": " + Text(err));
  return nullptr;
}

utils::PlainErr RouterAPI::CheckConnection() {
  auto [ignored, err] = Call("status_ping", nlohmann::json::array(), Deadline());
  if (err) return utils::NewPlainError("Message router cannot be reached: " + Text(err));
  return nullptr;
}

void RouterAPI::RegisterReceiver(std::shared_ptr<Receiver> receiver, utils::Version clientApi) {
  const bool v1 = clientApi.Major < 2;
  // The lines are moved out of the parameters, never copied.
  auto reply = [receiver, v1](nlohmann::json p) -> RpcClient::Outcome {
    // The range is tested before the narrowing to uint32_t below; 4294967296 would otherwise
    // arrive as batch 0.
    if (!p.is_array() || p.size() != 3 || !p[0].is_string() || !p[2].is_number_unsigned() ||
        p[2].get<uint64_t>() > UINT32_MAX)
      return {nullptr, "invalid params"};
    std::vector<std::string> batch;
    if (v1) {
      if (!p[1].is_string()) return {nullptr, "invalid params"};
      // A single line becomes a batch of one, so the receiver sees the same shape for both API
      // versions.
      batch.push_back(std::move(p[1].get_ref<std::string&>()));
    } else {
      if (!p[1].is_array()) return {nullptr, "invalid params"};
      batch.reserve(p[1].size());
      for (auto& line : p[1]) {
        // One item that is not a text refuses the whole batch; the receiver sees none of it.
        if (!line.is_string()) return {nullptr, "invalid params"};
        batch.push_back(std::move(line.get_ref<std::string&>()));
      }
    }
    receiver->Reply(p[0].get<std::string>(), std::move(batch), p[2].get<uint32_t>());
    return {};
  };
  auto error = [receiver](nlohmann::json p) -> RpcClient::Outcome {
    if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string())
      return {nullptr, "invalid params"};
    receiver->Error(p[0].get<std::string>(), p[1].get<std::string>());
    return {};
  };
  // RpcClient lowers the first letter of each name, so "Reply" is served as "routing_reply". The
  // handlers share ownership of the receiver and keep it alive while they are registered.
  rpc_.RegisterReceiver("routing", {{"Reply", reply}, {"Error", error}});
}

}  // namespace messagerouter
