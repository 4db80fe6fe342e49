/*
 * Validates storage keys and converts values to and from the text a device keeps for them. Text
 * goes through EncodeStorageValue, which cuts Base64 into words, and returns through
 * DecodeStorageValue, which joins the words before decoding. Numbers go through
 * FormatStorageNumber and ParseStorageNumber without Base64. The word limit that both writers take
 * has the form StorageMaxWordLength returns, so it has to be worked out first. The functions share
 * no mutable state, and failures come back as an Err beside an empty or zero value.
 */
#include "dto/requests_storage.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "common/targets.h"
#include "dto/field_ops.h"
#include "utils/format.h"
#include "utils/utf8.h"

namespace dto {

// Every request addresses a device's or an axis's storage through its getters.
static_assert(common::AxisTarget<DeviceSetStorageRequest> &&
              common::AxisTarget<DeviceGetStorageRequest> &&
              common::AxisTarget<DeviceSetStorageNumberRequest> &&
              common::AxisTarget<DeviceSetStorageBoolRequest> &&
              common::AxisTarget<DeviceStorageRequest> &&
              common::AxisTarget<DeviceStorageListKeysRequest>);

namespace {

// CheckKeyChars spells these characters out again in its error text, so a change here has to be
// made there too.
constexpr std::string_view kReservedKeyChars = "/:@!#";

errors::Err CheckKeyChars(std::string_view key, const char* what) {
  for (char c : key) {
    // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be negative,
    // count as a control character and be refused; with it, bytes from 0x80 up pass.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || kReservedKeyChars.find(c) != std::string_view::npos) {
      return errors::ErrInvalidArgument(utils::Sprintf(
          "Storage %s \"%.*s\" contains a blank, a control character or one of the reserved "
          "characters /:@!#.",
          what, static_cast<int>(key.size()), key.data()));
    }
  }
  return nullptr;
}

// A character's position is the six-bit value it encodes, and DecodeChar inverts this order by
// arithmetic, so the two must change together.
constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// '=' yields -1 like any foreign character, which is how Base64UrlDecode refuses padding in a
// wrong place.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Packs three bytes into 24 bits and writes them as four six-bit characters.
std::string Base64UrlEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and the missing ones count as zero bits. "Hi" gives 0x486900, the
    // values 18, 6 and 36, and so "SGk="; "H" alone gives "SA==".
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Padded URL-safe Base64; nothing on malformed input.
std::optional<std::string> Base64UrlDecode(std::string_view in) {
  // Empty input passes this test, skips the loop and decodes to an empty string, which is a result
  // and not a failure.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    // Only the final group may be padded, by one or two '='.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; j++) {
      int v = 0;
      // Padding positions skip DecodeChar and shift in zeros, so the real bits still end up at the
      // top of the 24.
      if (j < 4u - pad) {
        v = DecodeChar(in[i + j]);
        if (v < 0) return std::nullopt;
      }
      n = n << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(n >> 16 & 0xFF);
    // Each '=' stands for one byte fewer: "SGk=" has pad 1 and yields two bytes.
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace

errors::Err CheckStorageKey(std::string_view key) {
  // CheckKeyChars accepts empty text because its loop finds nothing, so a key needs this test of
  // its own.
  if (key.empty()) return errors::ErrInvalidArgument("Storage key must not be empty.");
  return CheckKeyChars(key, "key");
}

errors::Err CheckStoragePrefix(std::string_view prefix) { return CheckKeyChars(prefix, "prefix"); }

std::pair<int32_t, errors::Err> StorageMaxWordLength(int64_t wordSizeMax, int64_t packetsMax,
                                                     int64_t packetSize) {
  // With packetsMax 1 and packetSize 80 the limit is 44, and wordSizeMax is ignored.
  const int64_t len = packetsMax > 1 ? wordSizeMax : packetSize - 36;
  // Tested in 64 bits, before the cast below could truncate the value. A packet size of 36 leaves
  // 0 and is refused.
  if (len < 1 || len > INT32_MAX) {
    return {0, errors::ErrInvalidData(utils::Sprintf(
                   "The device reports an unusable maximum word length (%lld).",
                   static_cast<long long>(len)))};
  }
  return {static_cast<int32_t>(len), nullptr};
}

// With a limit of 3, "Hello" becomes "SGVsbG8=" and then "SGV sbG 8=". Words are cut without
// regard to Base64 groups, so they can only be decoded once joined.
std::string EncodeStorageValue(std::string_view text, int32_t maxWordLength) {
  const std::string encoded = Base64UrlEncode(text);
  // A word length of 0 would divide by zero in the reserve below and keep the loop from advancing.
  const size_t word = maxWordLength < 1 ? 1 : static_cast<size_t>(maxWordLength);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / word);
  for (size_t i = 0; i < encoded.size(); i += word) {
    if (i > 0) out += ' ';
    out.append(encoded, i, word);
  }
  return out;
}

std::pair<std::string, errors::Err> DecodeStorageValue(std::string_view stored,
                                                       std::string_view key) {
  std::string joined;
  joined.reserve(stored.size());
  // Only the blank is dropped; a tab or line break stays in and makes the decoding fail.
  for (char c : stored)
    if (c != ' ') joined += c;
  if (auto decoded = Base64UrlDecode(joined)) return {std::move(*decoded), nullptr};
  return {"", errors::ErrInvalidData(utils::Sprintf(
                  "Could not decode the value at %.*s. This value is probably not encoded.",
                  static_cast<int>(key.size()), key.data()))};
}

std::pair<std::string, errors::Err> FormatStorageNumber(double value, int32_t maxWordLength) {
  // Has to come before the whole-number test, which an infinity would pass because truncating
  // leaves it unchanged.
  if (!std::isfinite(value)) {
    return {"", errors::ErrInvalidArgument(utils::Sprintf(
                    "Cannot store %g: only finite numbers can be stored.", value))};
  }
  if (std::trunc(value) == value) {
    // "%.0f" writes every digit of any whole double without an integer
    // conversion that could overflow; -0 is stored as 0.
    std::string digits = value == 0 ? "0" : utils::Sprintf("%.0f", value);
    // The sign counts as a character, so -1234 does not fit a limit of 4. The negative test comes
    // first because the cast would turn a negative limit into a huge one.
    if (maxWordLength < 0 || digits.size() > static_cast<size_t>(maxWordLength))
      return {"", errors::ErrInvalidArgument("This int is too long to store.")};
    return {std::move(digits), nullptr};
  }
  // %g can add a sign, a point and an exponent to the digits. A limit of 10 gives precision 3, and
  // -1.234e100 becomes "-1.23e+100", exactly 10 characters.
  const int precision = maxWordLength - 7 < 1 ? 1 : maxWordLength - 7;
  return {utils::Sprintf("%.*g", precision, value), nullptr};
}

std::pair<double, errors::Err> ParseStorageNumber(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes no leading '+'; a sign after it stays an error.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+')
    digits.remove_prefix(1);
  double value = 0;
  // from_chars skips no leading blanks and stops at the first character that does not fit, so "12
  // mm" leaves end short of the text and is refused below. "1e999" is refused through ec as out of
  // range.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The words "inf", "infinity" and "nan" parse too, but name no number a
  // device stored for us.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
    return {0, errors::ErrInvalidData(utils::Sprintf("Could not parse %s to a numeric value",
                                                     utils::PeerText(text).c_str()))};
  }
  return {value, nullptr};
}

// Each record the header declares has one entry here, with its type name repeated as a string.
QRN_RECORD_IMPL(DeviceSetStorageRequest, "DeviceSetStorageRequest")
QRN_RECORD_IMPL(DeviceGetStorageRequest, "DeviceGetStorageRequest")
QRN_RECORD_IMPL(DeviceSetStorageNumberRequest, "DeviceSetStorageNumberRequest")
QRN_RECORD_IMPL(DeviceSetStorageBoolRequest, "DeviceSetStorageBoolRequest")
QRN_RECORD_IMPL(DeviceStorageRequest, "DeviceStorageRequest")
QRN_RECORD_IMPL(DeviceStorageListKeysRequest, "DeviceStorageListKeysRequest")

}  // namespace dto
