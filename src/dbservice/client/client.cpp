/*
 * Turns a lookup into one HTTP GET and its JSON answer into a record or an error. NewClient splits
 * the base address into scheme with authority, path and decoded query, and keeps a second, masked
 * form of what may be displayed. A lookup collects its parameters and calls Get, which builds the
 * URL, lets the hook change the request, runs the transfer through curl and decodes the body.
 * OnBody and OnHeader gather the answer in an Exchange local to that call, so lookups share no
 * mutable state here. Failures come back as errors with the WebService source.
 */
#include "dbservice/client/client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "dbservice/dto/json.h"
#include "logging/log.h"
#include "utils/utf8.h"

namespace dbservice::client {

// Header names compare without regard to case, so setting "api-version" replaces the value of
// "Api-Version" and keeps its place and spelling. Without that, the request would carry both.
void Request::SetHeader(const std::string& name, const std::string& value) {
  for (auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

namespace {

errors::Err WebErr(const std::string& text) { return errors::New(errors::ErrorSource::WebService, text); }

// Runs at the start of NewClient, ahead of its first curl call. call_once makes concurrent callers
// wait until the setup has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before curl sets OpenSSL up: OpenSSL's tables then stay until the
    // process ends instead of being freed by an exit handler while threads
    // of the library, which are never joined before exit, may still use them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// Takes an unsigned char because isalnum is undefined for negative values, which a plain char may
// hold for bytes from 0x80 up.
bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. The two hex digits
// are the high and low four bits: '/' is 0x2F, giving 2 and 15, hence "%2F". A literal '+' is
// escaped too, since a bare one stands for a space.
std::string QueryEscape(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reverses QueryEscape. A '%' without two hex digits behind it is kept as it stands, so "100%"
// comes back unchanged and stoi never sees text it would throw on.
std::string QueryUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

using Query = std::map<std::string, std::vector<std::string>>;  // keys sorted

// Standard query encoding: keys sorted, values of a key in order added.
std::string Encode(const Query& q) {
  // An empty out marks the first pair, so '&' goes between pairs only. A key with an empty value
  // list adds nothing.
  std::string out;
  for (const auto& [k, values] : q)
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  return out;
}

// The cast to unsigned char matters: with a signed char, UTF-8 bytes from 0x80 up would be
// negative and count as below 0x20.
bool HasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

const char* ReasonPhrase(long code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// What of a failed answer's text goes into an error message: at most
// kExcerptBytes (cut at a character boundary, the full length said), quoted
// as every peer's text is (control characters and invalid bytes escaped),
// so that a server can neither flood the host's logs and dialogs nor write
// lines of its own into them.
constexpr size_t kExcerptBytes = 200;

// If byte 200 is a UTF-8 continuation byte, the cut moves back to the character's first byte and
// drops it whole: a three-byte character starting at 199 gives a cut of 199. The limit applies
// before escaping, so the quoted text can be longer than 200 bytes.
std::string Excerpt(const std::string& text) {
  size_t cut = text.size();
  if (cut > kExcerptBytes) {
    cut = kExcerptBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string out = utils::PeerText(std::string_view(text).substr(0, cut));
  if (cut < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

// Collects one transfer's answer. It must outlive curl_easy_perform, because the callbacks write
// to it through a raw pointer.
struct Exchange {
  std::string body;
  std::string statusLine;  // "503 Service Unavailable"
  // Must be set before the transfer: at 0 any non-empty body counts as too large.
  size_t maxBody = 0;
  // Tells a body over the limit apart from other failures, since curl itself reports only a write
  // error for it.
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  // Checked before appending, so body never grows past maxBody; a body of exactly maxBody bytes
  // still passes.
  if (ex->body.size() + len > ex->maxBody) {
    ex->tooLarge = true;
    return 0;  // stops the transfer
  }
  ex->body.append(data, len);
  return len;
}

// curl passes one header line per call, for redirect answers as well. Each "HTTP/" line overwrites
// the one before, so the final answer's status remains. Lines of no interest must still return
// len, or curl would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // Drops the protocol version: "HTTP/1.1 503 Service Unavailable" leaves "503 Service
    // Unavailable".
    const size_t sp = line.find(' ');
    ex->statusLine = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  }
  return len;
}

class client final : public Client {
 public:
  client(std::string scheme, std::string shownScheme, std::string base, std::string path, Query query,
         BeforeRequest hook, Limits limits)
      : scheme_(std::move(scheme)), shownScheme_(std::move(shownScheme)), base_(std::move(base)),
        path_(std::move(path)), query_(std::move(query)), hook_(std::move(hook)), limits_(limits) {}

  // Peripherals are sent as repeated keys in the order of q.Peripherals, which Encode preserves.
  std::pair<dto::DeviceInfo, errors::Err> GetDeviceInfo(const api::GetDeviceInfoQuery& q) override {
    Query params;
    if (q.FW) params["fw"].push_back(q.FW->String());
    if (q.Modified) params["modified"].push_back("true");
    bool anyModified = false;
    for (const auto& p : q.Peripherals) {
      params["peripheral-id"].push_back(std::to_string(p.PeripheralID));
      anyModified = anyModified || p.Modified;
    }
    // Flags match ids by position, so one modified peripheral makes all flags necessary. Ids 10
    // (plain) and 20 (modified) give
    // peripheral-id=10&peripheral-id=20&peripheral-modified=false&peripheral-modified=true; with
    // none modified the key is left out.
    if (anyModified)
      for (const auto& p : q.Peripherals) params["peripheral-modified"].push_back(p.Modified ? "true" : "false");
    return Get<dto::DeviceInfo>("/device/" + std::to_string(q.DeviceID), params);
  }

  std::pair<dto::BinaryDeviceInfo, errors::Err> GetBinaryDeviceInfo(const api::GetBinaryDeviceInfoQuery& q) override {
    Query params;
    if (q.FW) params["fw"].push_back(q.FW->String());
    if (q.PeripheralID) params["peripheral-id"].push_back(std::to_string(*q.PeripheralID));
    return Get<dto::BinaryDeviceInfo>("/device-binary/" + std::to_string(q.DeviceID), params);
  }

  // Device 5 with peripheral 7 and no firmware asks for
  // /device/5/servo-tuning-info?peripheral-id=7.
  std::pair<dto::ServoTuningInfo, errors::Err> GetServoTuningInfo(const api::ProductInfo& q) override {
    Query params;
    if (q.FW) params["fw"].push_back(q.FW->String());
    if (q.PeripheralID) params["peripheral-id"].push_back(std::to_string(*q.PeripheralID));
    return Get<dto::ServoTuningInfo>("/device/" + std::to_string(q.DeviceID) + "/servo-tuning-info", params);
  }

  // Nothing stays open between lookups: Get makes and frees its own curl handle.
  errors::Err Close() override { return nullptr; }
  std::string String() const override { return "WebClient(" + base_ + ")"; }

 private:
  // The address of a request; shown: with the password of the base address
  // masked, as it goes into the log and into error messages.
  std::string URL(const std::string& endpoint, const Query& params, bool shown = false) const {
    // Endpoints start with '/', so trailing slashes of the base path are removed to avoid a double
    // one: "/api/" and "/device/5" give "/api/device/5".
    std::string path = path_;
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Merges into a copy, leaving query_ untouched for other lookups. For a key present in both,
    // the base address's values come first.
    Query all = query_;
    for (const auto& [k, v] : params) all[k].insert(all[k].end(), v.begin(), v.end());
    std::string url = (shown ? shownScheme_ : scheme_) + path + endpoint;
    const std::string encoded = Encode(all);
    if (!encoded.empty()) url += "?" + encoded;
    return url;
  }

  // Performs the lookup for any record type dto::FromJson can fill. On failure the record is a
  // default T, so callers must check the error first.
  template <class T>
  std::pair<T, errors::Err> Get(const std::string& endpoint, const Query& params) {
    Request req;
    req.method = "GET";
    req.url = URL(endpoint, params);
    const std::string shownURL = URL(endpoint, params, true);
    logging::Println(req.method + " " + shownURL);
    req.SetHeader("Api-Version", kApiVersion);
    // Runs after Api-Version is set, so the hook can replace it. It sees the real URL, password
    // included, and may be called from several threads at once. Its changes to url and headers
    // reach curl, while the transfer stays a GET and messages keep the address built before it
    // ran.
    if (hook_) hook_(req);

    CURL* curl = curl_easy_init();
    if (!curl) return {T{}, WebErr("cannot make the HTTP request")};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : req.headers) {
      // A line break in a header would add headers or requests of its own.
      if (HasControl(name) || HasControl(value) || name.find(':') != std::string::npos) {
        // This return comes before the common cleanup below, so it has to free both the list and
        // the handle itself.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return {T{}, WebErr("net/http: invalid header field value for \"" + name + "\"")};
      }
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    Exchange ex;
    ex.maxBody = limits_.maxBody;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves TLS once the base address asked for it.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     scheme_.rfind("https://", 0) == 0 ? "https" : "http,https");
    if (!limits_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, limits_.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // curl_easy_setopt is variadic and reads a long here, so the count must be cast to exactly
    // that type.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(curl);
    // The status has to be read before the handle is freed. The header list, too, may go only once
    // the transfer is over.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Comes before the rc test, because stopping in OnBody also makes rc an error and the message
    // would then be curl's general one.
    if (ex.tooLarge) return {T{}, WebErr("Get \"" + shownURL + "\": the answer is too large")};
    if (rc != CURLE_OK)
      return {T{}, WebErr("Get \"" + shownURL + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)))};
    if (auto err = checkHTTPError(status, ex)) return {T{}, err};
    T record{};
    // Wrapped anew so that a decoding failure carries the WebService source like the other
    // failures here.
    if (auto err = dto::FromJson(ex.body, record)) return {T{}, WebErr(err->Text())};
    return {std::move(record), nullptr};
  }

  // Redirects have been followed by now, so whatever is outside 200 to 299 is a failure. The
  // detail is the "message" string of a JSON object, or else the raw body.
  static errors::Err checkHTTPError(long status, const Exchange& ex) {
    if (status >= 200 && status <= 299) return nullptr;
    std::string detail;
    nlohmann::json j;
    bool decoded = false;
    try {
      j = nlohmann::json::parse(ex.body);
      if (j.is_object()) {
        decoded = true;
        // An object with a missing or null "message" counts as decoded and leaves the detail
        // empty; a "message" of another type, such as a number, falls back to the whole body.
        auto it = j.find("message");
        if (it != j.end() && it->is_string()) detail = it->get<std::string>();
        else if (it != j.end() && !it->is_null()) decoded = false;
      }
    } catch (const nlohmann::json::exception&) {
    }
    if (!decoded) detail = ex.body.empty() ? "Unknown Error" : ex.body;
    detail = Excerpt(detail);
    // Gets a type of its own, so callers can tell an unknown product from a failing service.
    if (status == 404) return errors::NewType(errors::ErrorType::NotFound, errors::ErrorSource::WebService, detail);
    std::string line = ex.statusLine;
    // With no status line, or one holding just the number, the phrase comes from ReasonPhrase:
    // "503" becomes "503 Service Unavailable".
    if (line.empty() || line == std::to_string(status)) {
      line = std::to_string(status);
      if (*ReasonPhrase(status)) line += std::string(" ") + ReasonPhrase(status);
    }
    return errors::NewType(errors::ErrorType::HttpError, errors::ErrorSource::WebService,
                           "HTTP Error " + std::to_string(status) + ": " + utils::PeerText(line) + " - " + detail);
  }

  std::string scheme_;       // "scheme://authority"
  std::string shownScheme_;  // the same with the password masked
  std::string base_;
  std::string path_;
  Query query_;
  BeforeRequest hook_;
  Limits limits_;
};

}  // namespace

std::pair<std::unique_ptr<Client>, errors::Err> NewClient(const std::string& baseURL, BeforeRequest hook,
                                                          Limits limits) {
  GlobalInit();
  CURLU* u = curl_url();
  // Failures after this point leave through here, which frees the URL handle; curl accepts a null
  // one, so the out-of-memory case can use it too.
  auto fail = [&](const std::string& why) -> std::pair<std::unique_ptr<Client>, errors::Err> {
    curl_url_cleanup(u);
    return {nullptr, WebErr("Cannot parse the baseURL: " + why)};
  };
  if (!u) return fail("out of memory");
  // Must precede parsing: c_str() would end at an embedded NUL and silently shorten the address.
  if (HasControl(baseURL)) return fail("net/url: invalid control character in URL");
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, baseURL.c_str(), 0); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  // Returns a part still percent-encoded, so user and password can go back into an address as
  // written. A missing part gives an empty string. curl allocates the text, hence curl_free.
  auto part = [&](CURLUPart which) {
    char* p = nullptr;
    std::string out;
    if (curl_url_get(u, which, &p, 0) == CURLUE_OK && p) out = p;
    curl_free(p);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return fail("unsupported scheme \"" + scheme + "\"");
  std::string authority = part(CURLUPART_HOST);
  // An IPv6 host needs brackets, or its colons would run into the port. They are added only where
  // missing.
  if (authority.find(':') != std::string::npos && authority.front() != '[') authority = "[" + authority + "]";
  const std::string port = part(CURLUPART_PORT);
  if (!port.empty()) authority += ":" + port;
  std::string shownAuthority = authority;
  std::string shownBase = baseURL;
  const std::string user = part(CURLUPART_USER);
  // For user bob, password pw and host db:8080, authority becomes "bob:pw@db:8080" and
  // shownAuthority "bob:xxxxx@db:8080".
  if (!user.empty()) {
    const std::string password = part(CURLUPART_PASSWORD);
    authority = user + (password.empty() ? "" : ":" + password) + "@" + authority;
    // The password never reaches the log, an error message or the
    // client's description.
    if (!password.empty()) {
      shownAuthority = user + ":xxxxx@" + shownAuthority;
      const std::string written = ":" + password + "@";
      if (const size_t at = shownBase.find(written); at != std::string::npos)
        shownBase.replace(at, written.size(), ":xxxxx@");
    } else {
      shownAuthority = user + "@" + shownAuthority;
    }
  }
  std::string path = part(CURLUPART_PATH);
  Query query;
  std::string rawQuery = part(CURLUPART_QUERY);
  size_t pos = 0;
  // pos may equal the size after a trailing '&'; substr then yields an empty pair, which is
  // skipped. For "a=1&b", pos goes 0, 4, 6 and the loop ends.
  while (!rawQuery.empty() && pos <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', pos);
    if (amp == std::string::npos) amp = rawQuery.size();
    const std::string pair = rawQuery.substr(pos, amp - pos);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      // Decoded here because Encode escapes again for each request; otherwise "%20" would turn
      // into "%2520". Only the first '=' splits, so "a=b=c" has the value "b=c".
      query[QueryUnescape(pair.substr(0, eq))].push_back(eq == std::string::npos ? "" : QueryUnescape(pair.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  curl_url_cleanup(u);
  if (path == "/") path.clear();
  return {std::make_unique<client>(scheme + "://" + authority, scheme + "://" + shownAuthority, shownBase, path,
                                   std::move(query), std::move(hook), limits),
          nullptr};
}

}  // namespace dbservice::client
