// Writes the request reference (docs/requests.md) from the library itself:
// the paths, their request and reply records and the events as the
// managers register them at start-up, and every record and enumeration they
// use from the records' field tables; the envelopes, and which error kinds
// carry which detail record, from the pairing the errors are made by.
// Nothing here names a path or a record.
//
//   qrn_request_reference OUTPUT
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "dto/error_data.h"
#include "dto/gateway.h"
#include "dto/message.h"
#include "gateway/call_manager.h"
#include "gateway/host_handler.h"
#include "init/startup.h"

namespace {

// The command that rewrites the committed file, named in the file itself.
constexpr const char* kRegenerate = "cmake --build build --target requests_doc";

std::string Lower(const std::string& s) {
  std::string out;
  for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Headings of records are their type names; those of enumerations carry a
// word more, so that the anchors of the two never meet.
std::string EnumHeading(const dto::EnumInfo& e) { return std::string(e.type_name) + " (enumeration)"; }
std::string EnumAnchor(const dto::EnumInfo& e) { return Lower(e.type_name) + "-enumeration"; }
std::string RecordLink(const dto::RecordInfo& r) {
  return "[" + std::string(r.type_name) + "](#" + Lower(r.type_name) + ")";
}
std::string EnumLink(const dto::EnumInfo& e) { return "[" + std::string(e.type_name) + "](#" + EnumAnchor(e) + ")"; }

std::string Leaf(const dto::FieldOps& ops) {
  switch (ops.scalar) {
    case dto::Scalar::I32: return "int32";
    case dto::Scalar::I64: return "int64";
    case dto::Scalar::U32: return "uint32";
    case dto::Scalar::F64: return "double";
    case dto::Scalar::Bool: return "bool";
    case dto::Scalar::Str: return "string";
    case dto::Scalar::Enum: return EnumLink(ops.enum_info());
    case dto::Scalar::Record: return RecordLink(ops.record_info());
  }
  return "?";
}

std::string TypeOf(const dto::FieldOps& ops) {
  const std::string leaf = Leaf(ops);
  switch (ops.shape) {
    case dto::Shape::Plain:
      if (ops.scalar != dto::Scalar::Record) return leaf;
      return leaf + (ops.required ? ", required" : ", optional");
    case dto::Shape::Optional: return leaf + ", optional";
    case dto::Shape::List: return "list of " + leaf + (ops.nullable_items ? " (items may be null)" : "");
    case dto::Shape::OptList: return "list of " + leaf + ", optional";
  }
  return leaf;
}

// Every record and enumeration reachable from the given records.
struct Used {
  std::map<std::string, const dto::RecordInfo*> records;
  std::map<std::string, const dto::EnumInfo*> enums;

  void Add(const dto::RecordInfo* r) {
    if (!r || !records.emplace(r->type_name, r).second) return;
    for (size_t i = 0; i < r->count; i++) {
      const dto::FieldOps& ops = *r->fields[i].ops;
      if (ops.scalar == dto::Scalar::Record) Add(&ops.record_info());
      if (ops.scalar == dto::Scalar::Enum) {
        const dto::EnumInfo& e = ops.enum_info();
        enums.emplace(e.type_name, &e);
      }
    }
  }
};

std::string Replies(const std::vector<const dto::RecordInfo*>& replies) {
  if (replies.empty()) return "none";
  std::string out;
  for (const dto::RecordInfo* r : replies) out += (out.empty() ? "" : " or ") + RecordLink(*r);
  return out;
}

void WriteIntro(std::ostream& out) {
  out << "# Request reference\n\n"
      << "<!-- Written by qrn_request_reference from the library's registrations and record\n"
      << "     declarations; do not edit. Regenerate it with: " << kRegenerate << " -->\n\n"
      << "Every request path the library answers, with the record its request carries\n"
      << "and the record its answer carries; the events it emits; and every record and\n"
      << "enumeration these use. The library writes this file from its own registrations\n"
      << "(`" << kRegenerate << "`), and a test fails when it is out of date.\n\n"
      << "A request buffer holds the envelope and the request record; an answer holds\n"
      << "the envelope and, on success, the reply record (\"none\": the envelope alone)\n"
      << "or, on failure, the error kind's detail record, if the kind has one (see\n"
      << "[Envelopes](#envelopes) and [Error detail records](#error-detail-records)).\n"
      << "The README shows one whole exchange.\n\n"
      << "Keys are written as they travel: the field's name with its first letter in lower\n"
      << "case. Types:\n\n"
      << "- `int32`, `int64`, `double`, `bool`, `string`: a plain value; absent or null, it\n"
      << "  reads as 0, `false` or `\"\"`. `uint32` is a number from 0 to 4294967295 (a BSON\n"
      << "  int64).\n"
      << "- an enumeration: an int32; its names are listed under\n"
      << "  [Enumerations](#enumerations). Any number travels; only the requests that use a\n"
      << "  value check it.\n"
      << "- a record: a nested document.\n"
      << "- `optional`: may be absent or null. A `required` record must be present.\n"
      << "- `list of`: an array, which reads as empty when absent.\n"
      << "- a record with `variantValueType` holds one of its other fields: the one that\n"
      << "  `variantValueType` names.\n\n";
}

// The keys of a record, as "`a`, `b` and `c`".
std::string KeyList(const dto::RecordInfo& r) {
  std::string out;
  for (size_t i = 0; i < r.count; i++)
    out += std::string(i == 0 ? "" : i + 1 == r.count ? " and " : ", ") + "`" + r.fields[i].key + "`";
  return out;
}

// What an answer with each "response" value holds.
const char* ResponseMeaning(dto::ResponseType value) {
  switch (value) {
    case dto::ResponseType::Ok:
      return "the call succeeded: `errorType` is 0 and `errorMessage` \"\"; the path's reply record "
             "follows, if it has one";
    case dto::ResponseType::Error:
      return "the call failed: `errorType` is the error's kind and `errorMessage` its text; the "
             "kind's detail record follows, if it has one";
  }
  return "";
}

void WriteEnvelopes(std::ostream& out, Used& used) {
  const dto::RecordInfo& request = dto::GatewayRequest::Descriptor();
  const dto::RecordInfo& response = dto::GatewayResponse::Descriptor();
  const dto::RecordInfo& event = dto::GatewayEvent::Descriptor();
  for (const dto::RecordInfo* r : {&request, &response, &event}) used.Add(r);
  const dto::EnumInfo& values = dto::EnumNames(dto::ResponseType{});
  const dto::EnumInfo& kinds = dto::EnumNames(dto::Errors{});
  out << "## Envelopes\n\n"
      << "Every buffer opens with an envelope, a record of its own:\n\n"
      << "| Buffer | Envelope | Keys |\n| --- | --- | --- |\n"
      << "| request | " << RecordLink(request) << " | " << KeyList(request) << " |\n"
      << "| answer | " << RecordLink(response) << " | " << KeyList(response) << " |\n"
      << "| event | " << RecordLink(event) << " | " << KeyList(event) << " |\n\n"
      << "An answer's `response` (" << EnumLink(values) << "):\n\n"
      << "| `response` | Name | The answer |\n| --- | --- | --- |\n";
  for (size_t i = 0; i < values.count; i++)
    out << "| " << values.values[i].value << " | `" << values.values[i].name << "` | "
        << ResponseMeaning(static_cast<dto::ResponseType>(values.values[i].value)) << " |\n";
  out << "\nRead `response` first: `errorType` is a number of " << EnumLink(kinds)
      << ", and its 0 is also the kind `" << dto::EnumName(dto::Errors{}) << "`.\n\n";
}

void WriteErrorDetails(std::ostream& out, Used& used) {
  const std::span<const dto::ErrorDetail> details = dto::ErrorDetails();
  std::set<std::string> records;
  for (const dto::ErrorDetail& d : details) records.insert(d.record().type_name);
  out << "## Error detail records\n\n"
      << "An answer with `response` 1 (`Error`) holds, after the envelope, the error's detail\n"
      << "record when its kind has one: the facts behind the failure. Nothing in the buffer\n"
      << "names the record; it follows from `errorType`. These " << details.size() << " kinds carry one of "
      << records.size() << " records;\nevery other kind carries none (the envelope alone).\n\n"
      << "| Error kind | `errorType` | Detail record | Its keys |\n| --- | --- | --- | --- |\n";
  for (const dto::ErrorDetail& d : details) {
    const dto::RecordInfo& r = d.record();
    used.Add(&r);
    out << "| `" << dto::EnumName(d.kind) << "` | " << static_cast<int32_t>(d.kind) << " | " << RecordLink(r);
    if (d.when) out << ", " << d.when;
    out << " | " << KeyList(r) << " |\n";
  }
  out << "\n";
}

void WritePaths(std::ostream& out, const gateway::CallManager& gw, Used& used) {
  out << "## Paths\n";
  std::string group;
  for (const std::string& path : gw.Paths()) {
    const std::string prefix = path.substr(0, path.find('/'));
    if (prefix != group) {
      group = prefix;
      out << "\n### " << group << "\n\n| Path | Request | Reply |\n| --- | --- | --- |\n";
    }
    const gateway::CallManager::PathRecords records = gw.Records(path);
    used.Add(records.request);
    for (const dto::RecordInfo* r : records.replies) used.Add(r);
    out << "| `" << path << "` | "
        << (records.request ? RecordLink(*records.request) : std::string("none (a record sent is ignored)"))
        << " | " << Replies(records.replies) << " |\n";
  }
  out << "\n";
}

void WriteEvents(std::ostream& out, const gateway::CallManager& gw, Used& used) {
  out << "## Events\n\n"
      << "An event buffer holds the envelope `{\"event\": \"<name>\"}` and the event's record.\n\n"
      << "| Event | Record |\n| --- | --- |\n";
  for (const auto& [name, record] : gw.Events()) {
    used.Add(record);
    out << "| `" << name << "` | " << RecordLink(*record) << " |\n";
  }
  out << "\n";
}

void WriteRecords(std::ostream& out, const Used& used) {
  out << "## Records\n";
  for (const auto& [name, r] : used.records) {
    out << "\n### " << name << "\n\n";
    if (r->count == 0) {
      out << "No fields.\n";
      continue;
    }
    out << "| Key | Type |\n| --- | --- |\n";
    for (size_t i = 0; i < r->count; i++) {
      const dto::FieldDesc& f = r->fields[i];
      out << "| `" << f.key << "` | ";
      if (r->alts && i == 0) {
        out << "string: which field is set:";
        for (size_t a = 1; a < r->count; a++)
          out << (a > 1 ? "," : "") << " `" << r->alts[a - 1].tag << "` (`" << r->fields[a].key << "`)";
      } else {
        out << TypeOf(*f.ops);
        if (r->alts) out << "; set when `variantValueType` is `" << r->alts[i - 1].tag << "`";
      }
      out << " |\n";
    }
  }
  out << "\n";
}

void WriteEnums(std::ostream& out, const Used& used) {
  out << "## Enumerations\n";
  for (const auto& [name, e] : used.enums) {
    out << "\n### " << EnumHeading(*e) << "\n\n";
    if (e->count == 0) {
      out << "Numbers without names.\n";
      continue;
    }
    out << "| Name | Number |\n| --- | --- |\n";
    for (size_t i = 0; i < e->count; i++) out << "| `" << e->values[i].name << "` | " << e->values[i].value << " |\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " OUTPUT\n";
    return 2;
  }
  static void (*handler)(void*, long long) = nullptr;
  static long long tag = 0;
  static gateway::HostHandler host(&handler, &tag);
  const std::string* error = nullptr;
  gateway::CallManager* gw = init::WaitForStartup(host, nullptr, &error);
  if (!gw) {
    std::cerr << "start-up failed: " << (error ? *error : "") << "\n";
    return 1;
  }
  std::ostringstream text;
  Used used;
  WriteIntro(text);
  WriteEnvelopes(text, used);
  WriteErrorDetails(text, used);
  WritePaths(text, *gw, used);
  WriteEvents(text, *gw, used);
  WriteRecords(text, used);
  WriteEnums(text, used);
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << text.str();
  file.close();
  if (!file) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  // The library's threads are never torn down: leave without running the
  // process's exit-time work under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
