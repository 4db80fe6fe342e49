/*
 * Turns PVT sequences into CSV files and back. Saving checks the request, collects one row per
 * point with the actions that follow it, then writes the header and rows through a small buffer.
 * Loading reads the whole file into memory, splits it into records, works out a column layout from
 * the header or from the number of columns, and gathers the values by column. Those columns then
 * go through time validation, are turned back into points and are merged with the actions. The
 * layout steps share headerInfo, in which a column index of -1 means the column is absent.
 */
#include "stream/pvt/csv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "stream/pvt/action_text.h"
#include "stream/pvt/generation_checks.h"
#include "stream/pvt/text.h"
#include "stream/pvt/transform.h"
#include "stream/pvt/validation.h"
#include "utils/format.h"
#include "utils/number_format.h"
#include "utils/regex.h"

namespace stream {
namespace {

// Serves both directions: BufferedFile flushes when it holds this many bytes, and ReadWhole asks
// for at most this many per read.
constexpr size_t kCsvBufferSize = 4096;
// The largest file a load reads: far more points than any device buffer
// holds, and small enough that its parsed form fits comfortably in memory.
constexpr size_t kMaxCsvFileBytes = 16 * 1024 * 1024;
// The longest header cell: header texts are a name, a word and a unit.
constexpr size_t kMaxHeaderCellBytes = 1024;

// Shared by the two size checks in ReadWhole, the one on the reported size and the one on the
// bytes really read.
std::string TooLarge() {
  return "the file is larger than " + std::to_string(kMaxCsvFileBytes) + " bytes";
}

using CsvRecord = std::vector<std::string>;

// Pass errno straight from the failed call, since a later library call may overwrite it.
std::string SystemError(int err) {
  char buf[256];
  // The GNU variant returns the text, which may or may not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Faults in the content of a file are reported this way, while failures to open, read or close it
// are ErrIOError.
errors::Err CsvError(const std::string& text) { return errors::ErrInvalidCsvData(text); }

// The range from tab to carriage return also takes in line feed, vertical tab and form feed. The
// test does not depend on the locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into the caller's text, so that text has to outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters alone, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- the file itself ---------------------------------------------------------------

// Writes through a fixed buffer; the first failure sticks.
class BufferedFile {
 public:
  // The descriptor is borrowed: whoever opened it closes it. There is no flush on destruction
  // either, so the owner must call Flush before closing or the tail of the text is lost.
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kCsvBufferSize); }

  // A full buffer is flushed at once, so there is room for at least one byte whenever the loop
  // starts and it cannot stall. With 4090 bytes held, a 10-byte text puts in 6, flushes, and
  // leaves 4 in the buffer. After a failure further text is dropped.
  void Write(std::string_view text) {
    while (!text.empty() && err_ == 0) {
      size_t room = kCsvBufferSize - buffer_.size();
      size_t n = std::min(room, text.size());
      buffer_.append(text.substr(0, n));
      text.remove_prefix(n);
      if (buffer_.size() == kCsvBufferSize) Flush();
    }
  }

  // One write may take just part of the bytes, hence the loop with its running offset. An
  // interrupted call is repeated and does not count as a failure. The buffer is emptied even after
  // an error, so Write still finds room in it.
  void Flush() {
    size_t done = 0;
    while (done < buffer_.size() && err_ == 0) {
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
      } else {
        done += static_cast<size_t>(n);
      }
    }
    buffer_.clear();
  }

  // Zero until a write fails, then the errno value of that failure. Write and Flush return
  // nothing, so callers have to ask here.
  int Error() const { return err_; }

 private:
  int fd_;
  std::string buffer_;
  int err_ = 0;
};

// True when the text begins with a white-space character, ASCII or one of
// the Unicode blanks (no-break space, the typographic spaces, ...).
bool StartsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  if (IsSpace(s[0])) return true;
  static const char* const kBlanks[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                        "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test.
  for (const char* blank : kBlanks)
    if (s.rfind(blank, 0) == 0) return true;
  // U+2000 to U+200A.
  return s.size() >= 3 && s[0] == '\xe2' && s[1] == '\x80' && static_cast<unsigned char>(s[2]) >= 0x80 &&
         static_cast<unsigned char>(s[2]) <= 0x8a;
}

// A field in double quotes where a reader would otherwise split or trim it.
std::string CsvField(const std::string& field) {
  // This two-character field is quoted although it holds nothing that would split it. An empty
  // field is written bare, as two neighbouring commas.
  bool quote = field == "\\.";
  if (!field.empty() && !quote)
    quote = field.find_first_of(",\"\r\n") != std::string::npos || StartsWithSpace(field);
  if (!quote) return field;
  // An inner quote is doubled, which is what ParseCsv undoes: a"b is written as "a""b" when it
  // needs quoting.
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Fields are quoted one at a time, so a comma inside a field cannot be taken for the separators
// added here.
std::string CsvLine(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) line += ',';
    line += CsvField(fields[i]);
  }
  line += '\n';
  return line;
}

// The records of a comma-separated text: quoted fields may hold commas,
// doubled quotes and line breaks; "\r\n" ends a line like "\n"; blank lines
// are skipped; every record has as many fields as the first. None when the
// text is not well formed.
std::optional<std::vector<CsvRecord>> ParseCsv(std::string_view content) {
  // The lines, each with its "\n" (the last may have none); "\r\n" read as "\n".
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string line(content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos + 1));
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    // Line ends are normalised before quotes are looked at, so a "\r\n" inside a quoted field also
    // comes back as "\n". A lone "\r" is removed just at the end of a last line that has no "\n".
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
      line.erase(line.size() - 2, 1);
    } else if (nl == std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
  }
  // Matches an empty rest or a bare "\n". A line holding blanks is therefore not a blank line but
  // a record with one field.
  const auto lineEnd = [](std::string_view l) { return l.empty() || l == "\n"; };

  std::vector<CsvRecord> records;
  size_t next = 0;
  while (next < lines.size()) {
    // The view points into the strings of lines, which must not change from here on. It is
    // shortened from the front as fields are consumed.
    std::string_view line = lines[next++];
    if (lineEnd(line)) continue;
    CsvRecord record;
    for (;;) {
      // An unquoted field runs to the next comma or the end of the line. After a trailing comma
      // what is left is "\n" or nothing, which yields one more empty field: "a," has two fields.
      if (line.empty() || line.front() != '"') {
        size_t comma = line.find(',');
        std::string_view field = line.substr(0, comma);
        if (comma == std::string_view::npos && !field.empty() && field.back() == '\n') field.remove_suffix(1);
        // A quote may open a field but not appear inside an unquoted one, so both a"b and a blank
        // ahead of an opening quote make the text malformed.
        if (field.find('"') != std::string_view::npos) return std::nullopt;
        record.emplace_back(field);
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
        continue;
      }
      // A quoted field, possibly over several lines.
      line.remove_prefix(1);
      std::string field;
      bool endOfRecord = false;
      for (;;) {
        size_t q = line.find('"');
        if (q != std::string_view::npos) {
          field.append(line.substr(0, q));
          line.remove_prefix(q + 1);
          // Two quotes in a row stand for one and the field goes on. A single quote has to be
          // followed by a comma or the end of the line.
          if (!line.empty() && line.front() == '"') {
            field += '"';
            line.remove_prefix(1);
            continue;
          }
          if (!line.empty() && line.front() == ',') {
            line.remove_prefix(1);
            break;
          }
          if (lineEnd(line)) {
            endOfRecord = true;
            break;
          }
          return std::nullopt;  // text after the closing quote
        }
        // The last line alone can lack its "\n", so an empty rest here also means that the text
        // has run out inside the quotes.
        if (line.empty() || next >= lines.size()) return std::nullopt;  // no closing quote
        // The line still carries its "\n", which is how line breaks inside quotes are kept in the
        // field.
        field.append(line);
        line = lines[next++];
      }
      record.push_back(std::move(field));
      if (endOfRecord) break;
    }
    // The first record, header or data, sets the count. One shorter or longer record rejects the
    // whole text, so later code can treat the records as a table.
    if (!records.empty() && record.size() != records[0].size()) return std::nullopt;
    records.push_back(std::move(record));
  }
  return records;
}

// ---- header layouts --------------------------------------------------------------------

struct HeaderPatterns {
  // Group 1 is the unit in round or square brackets, "s" in "Time (s)". The pattern is not
  // anchored and also matches inside longer words, so the order in which callers try the patterns
  // matters.
  utils::Regex time{R"([Tt]ime(?:.*[\(\[](\w+)[\)\]])?)"};
  // Group 1 is the series name and group 2 the unit: "Axis X Position (mm)" gives "Axis X" and
  // "mm". The word boundary keeps "Positional" from matching. Units are runs of non-blank
  // characters here, so that "mm/s" fits in the matching velocity pattern.
  utils::Regex position{R"((?:^(.*?))\s*[Pp](?:os\b|osition\b)(?:.*[\(\[](\S+)[\)\]])?)"};
  utils::Regex velocity{R"((?:^(.*?))\s*[Vv](?:el\b|elocity\b)(?:.*[\(\[]([\S]+)[\)\]])?)"};
  // Anchored at the end alone, so "Rel", "Relative?" and "Is relative" all match.
  utils::Regex relative{R"([Rr]el(?:ative)?[?]?$)"};
  // Anchored at both ends: the cell has to be exactly "Action" or "Actions", with either case for
  // the first letter.
  utils::Regex actions{R"(^[Aa]ctions?$)"};
};

// The patterns are compiled on the first call and shared afterwards, so reading a header does not
// compile them again.
const HeaderPatterns& Headers() {
  static const HeaderPatterns& patterns = *new const HeaderPatterns();  // never freed
  return patterns;
}

// A unit as written in a header: a symbol or a full unit name. None when
// the registry knows neither.
std::optional<std::string> getUnit(std::string_view text, const ioc::Units& units) {
  // A header without a unit is valid and gives an empty string, which callers must keep apart from
  // None, the answer for an unknown unit.
  if (text.empty()) return std::string();
  const std::string unit(text);
  // The text is tried as a symbol first and, failing that, as a full name. GetSymbol serves merely
  // as a test that the name is known, and the text itself is then the result.
  auto [key, err] = units.GetByShortName(unit);
  if (!err) return key;
  if (!units.GetSymbol(unit).second) return unit;
  return std::nullopt;
}

// The series of that name, added at the end when new. `index` maps the names
// of info's series to their places, so that a header of many columns is read
// in linear time.
seriesData& getOrAddSeriesData(headerInfo& info, const std::string& name,
                               std::unordered_map<std::string, size_t>& index) {
  // The size before the push is the place the new series will take. The returned reference holds
  // until the next call, because adding a series may move the array.
  auto [it, added] = index.try_emplace(name, info.seriesDataArr.size());
  if (added) info.seriesDataArr.push_back(seriesData{name, -1, "", -1, ""});
  return info.seriesDataArr[it->second];
}

// One named position or velocity cell is enough to have the whole header read by name. "Position
// (mm)" has an empty name and does not count, while "X Position" does.
bool headerHasNames(const CsvRecord& header) {
  const HeaderPatterns& p = Headers();
  utils::RegexMatch m;
  for (const auto& cell : header)
    if ((p.position.Search(cell, &m) && !m.Group(1).empty()) || (p.velocity.Search(cell, &m) && !m.Group(1).empty()))
      return true;
  return false;
}

// Layout for files that start with data: time first, then pairs of position and velocity. Five
// columns give Series 1 at columns 1 and 2 and Series 2 at columns 3 and 4. An even count would
// leave a pair incomplete. Relative and actions columns cannot be recognised without a header.
std::pair<headerInfo, errors::Err> generateHeaderInfo(size_t fieldCount) {
  headerInfo info;
  if (fieldCount % 2 == 0)
    return {{}, CsvError("If a PVT CSV file contains no header, there must be an odd number of columns.")};
  info.timeColumnIdx = 0;
  for (size_t k = 1; 2 * k < fieldCount; k++)
    info.seriesDataArr.push_back(
        seriesData{utils::Sprintf("Series %d", static_cast<int>(k)), static_cast<int>(2 * k - 1), "",
                   static_cast<int>(2 * k), ""});
  return {std::move(info), nullptr};
}

// The unit of a position or velocity header cell (group 2) into the series.
errors::Err SetSeriesColumn(seriesData& series, bool position, int column, const utils::RegexMatch& m,
                            const ioc::Units& units) {
  auto unit = getUnit(m.Group(2), units);
  if (!unit)
    return CsvError(utils::Sprintf(position ? "Position column contains invalid unit: %s."
                                            : "Velocity column contains invalid unit: %s.",
                                   std::string(m.Group(2)).c_str()));
  (position ? series.posColumnIdx : series.velColumnIdx) = column;
  (position ? series.posUnit : series.velUnit) = *unit;
  return nullptr;
}

// The unit is group 1 here, not group 2 as for the series patterns. It does not look for an
// earlier time column; callers see to that.
errors::Err SetTimeColumn(headerInfo& info, int column, const utils::RegexMatch& m, const ioc::Units& units) {
  auto unit = getUnit(m.Group(1), units);
  if (!unit)
    return CsvError(utils::Sprintf("Time column contains invalid unit: %s.", std::string(m.Group(1)).c_str()));
  info.timeColumnIdx = column;
  info.timeUnit = *unit;
  return nullptr;
}

// Columns may come in any order, and series are numbered by first appearance. "X Pos, Y Pos, X
// Vel" gives X the columns 0 and 2, and Y the position column 1 with no velocity column.
std::pair<headerInfo, errors::Err> getHeaderInfoWithNames(const CsvRecord& header, const ioc::Units& units) {
  const HeaderPatterns& p = Headers();
  headerInfo info;
  std::unordered_map<std::string, size_t> seriesIndex;
  for (size_t i = 0; i < header.size(); i++) {
    const std::string& cell = header[i];
    // A column with an empty header gets no place in the layout, so its data cells are not read.
    if (cell.empty()) continue;
    const int column = static_cast<int>(i);
    utils::RegexMatch m;
    // Position and velocity are tried before time because the time pattern matches anywhere:
    // "Uptime Position" has to become a series. When position matches, the velocity search is
    // skipped, which keeps the groups of the position match in m.
    const bool position = p.position.Search(cell, &m);
    if (position || p.velocity.Search(cell, &m)) {
      const std::string name(TrimSpace(m.Group(1)));
      seriesData& series = getOrAddSeriesData(info, name, seriesIndex);
      // An index other than -1 means an earlier cell has taken this place, and a second one is
      // refused, not allowed to replace it.
      if ((position ? series.posColumnIdx : series.velColumnIdx) != -1)
        return {{}, CsvError(utils::Sprintf(position ? "Cannot have multiple position columns with same name: %s."
                                                     : "Cannot have multiple velocity columns with same name: %s.",
                                            name.c_str()))};
      if (auto err = SetSeriesColumn(series, position, column, m, units)) return {{}, err};
    } else if (p.time.Search(cell, &m)) {
      if (info.timeColumnIdx != -1) return {{}, CsvError("CSV file contains multiple time columns.")};
      if (auto err = SetTimeColumn(info, column, m, units)) return {{}, err};
    } else if (p.relative.Contains(cell)) {
      if (info.relColumnIdx != -1) return {{}, CsvError("CSV file contains multiple relative columns.")};
      info.relColumnIdx = column;
    } else if (p.actions.Contains(cell)) {
      if (info.actionsColumnIdx != -1) return {{}, CsvError("CSV file contains multiple actions columns.")};
      info.actionsColumnIdx = column;
    } else {
      return {{}, CsvError(utils::Sprintf("CSV file contains invalid header column: %s.", cell.c_str()))};
    }
  }
  return {std::move(info), nullptr};
}

// Without names the order carries the meaning: an optional time column first, then positions and
// velocities in turn. Relative and actions columns may stand between them and do not disturb the
// count.
std::pair<headerInfo, errors::Err> getHeaderInfoWithoutNames(const CsvRecord& header, const ioc::Units& units) {
  const HeaderPatterns& p = Headers();
  headerInfo info;
  std::unordered_map<std::string, size_t> seriesIndex;
  size_t start = 0;
  utils::RegexMatch m;
  if (!header.empty() && p.time.Search(header[0], &m)) {
    if (auto err = SetTimeColumn(info, 0, m, units)) return {{}, err};
    start = 1;
  }
  const errors::Err noSeries = CsvError("CSV file header has no position or velocity columns.");
  if (start >= header.size()) return {{}, noSeries};
  if (p.relative.Contains(header[start])) {
    info.relColumnIdx = static_cast<int>(start++);
    if (start >= header.size()) return {{}, noSeries};
  }
  if (p.actions.Contains(header[start])) info.actionsColumnIdx = static_cast<int>(start++);

  // Taken off the running position below so that these cells use up no place in the position and
  // velocity pairs.
  size_t skipped = 0;  // relative and actions cells among the remaining ones
  for (size_t i = start; i < header.size(); i++) {
    const std::string& cell = header[i];
    // An empty cell is not counted as skipped, so it does use up a place. In "Time, Position,
    // (empty), Position, Velocity" the last two belong to Series 2, and Series 1 has no velocity
    // column.
    if (cell.empty()) continue;
    const int column = static_cast<int>(i);
    if (p.relative.Contains(cell)) {
      if (info.relColumnIdx != -1) return {{}, CsvError("Found more than one relative-flag column.")};
      info.relColumnIdx = column;
      skipped++;
      continue;
    }
    if (p.actions.Contains(cell)) {
      if (info.actionsColumnIdx != -1) return {{}, CsvError("Found more than one actions column.")};
      info.actionsColumnIdx = column;
      skipped++;
      continue;
    }
    // Even places are positions and odd ones velocities. For "Time, Relative, Position, Velocity,
    // Actions, Position, Velocity" start is 2; the cell at index 5 gives 5 - 2 - 1 = 2, the
    // position of Series 2.
    const size_t d = (i - start) - skipped;
    seriesData& series =
        getOrAddSeriesData(info, utils::Sprintf("Series %d", static_cast<int>(d / 2 + 1)), seriesIndex);
    const bool position = d % 2 == 0;
    const utils::Regex& pattern = position ? p.position : p.velocity;
    if (!pattern.Search(cell, &m))
      return {{}, CsvError(utils::Sprintf(position ? "Expected position column at column index %d."
                                                   : "Expected velocity column at column index %d.",
                                          column))};
    if (auto err = SetSeriesColumn(series, position, column, m, units)) return {{}, err};
  }
  return {std::move(info), nullptr};
}

// ---- reading and writing the whole file ----------------------------------------------

// Reads a whole regular file of at most kMaxCsvFileBytes. The file is
// opened without blocking, so that a FIFO without a writer is refused instead
// of holding the caller for ever, and only a regular file is read: a device
// such as /dev/zero never ends.
std::pair<std::string, errors::Err> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {{}, errors::ErrIOError("open", path, SystemError(errno))};
  std::string content;
  char buffer[kCsvBufferSize];
  errors::Err failure;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failure = errors::ErrIOError("read", path, SystemError(errno));
  } else if (!S_ISREG(st.st_mode)) {
    failure = errors::ErrIOError("read", path, "not a regular file");
  } else if (st.st_size > static_cast<off_t>(kMaxCsvFileBytes)) {
    failure = errors::ErrIOError("read", path, TooLarge());
  }
  // A failed check above skips the loop but still reaches the close below, so the descriptor is
  // released on each path.
  while (!failure) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errors::ErrIOError("read", path, SystemError(errno));
      break;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (content.size() + static_cast<size_t>(n) > kMaxCsvFileBytes) {
      failure = errors::ErrIOError("read", path, TooLarge());
      break;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  // An earlier failure takes precedence over one from close, since it names the real cause.
  if (::close(fd) != 0 && !failure) failure = errors::ErrIOError("close", path, SystemError(errno));
  if (failure) return {{}, failure};
  return {std::move(content), nullptr};
}

// Other text, an empty cell included, reads as false and is not an error.
bool IsTrue(const std::string& cell) {
  const std::string lower = Lower(cell);
  return lower == "1" || lower == "true" || lower == "yes" || lower == "rel" || lower == "relative" || lower == "t";
}

// The point still belongs to the request, and the result is null when there is none. It runs
// before the sequence is validated, which is why it checks items and values for null itself.
const dto::AsciiPvtPoint* getFirstSequencePoint(const dto::PvtSaveCsvRequest& request) {
  for (const auto& item : request.sequenceData)
    if (item && item->variantValueType == "PvtPoint" && item->pvtPointValue) return item->pvtPointValue.get();
  return nullptr;
}

// savePvtCsv indexes the names by dimension and dereferences items without checks of its own, so
// this has to pass first. An absent or empty list of names is accepted and leads to generated
// ones.
errors::Err validatePvtSaveRequest(const dto::PvtSaveCsvRequest& request) {
  if (request.path.empty()) return errors::ErrInvalidArgument("Path cannot be empty.");
  const dto::AsciiPvtPoint* first = getFirstSequencePoint(request);
  const size_t names = request.dimensionNames ? request.dimensionNames->size() : 0;
  if (first && names != 0 && names != first->positions.size())
    return errors::ErrInvalidArgument(utils::Sprintf("Number of dimension names does not match sequence dimensions: %d != %d.",
                                                     static_cast<int>(names), static_cast<int>(first->positions.size())));
  return validatePvtSequenceData(request.sequenceData);
}

// A missing measurement and a missing unit both give an empty string, which WithSymbol turns into
// a header without a unit.
std::string MeasurementUnit(const dto::value_ptr<dto::Measurement>& m) {
  return m && m->unit ? *m->unit : std::string();
}

// A line of the file to be: a point and the texts of the actions between it and the next point.
// The point is borrowed from the request, which must outlive the row.
struct pvtRow {
  const dto::AsciiPvtPoint* point;
  std::vector<std::string> actions;
};

// A header text with the unit's symbol, or the bare text without a unit.
std::pair<std::string, errors::Err> WithSymbol(const std::string& text, const std::string& unit,
                                               const ioc::Units& units) {
  if (unit.empty()) return {text, nullptr};
  auto [symbol, err] = units.GetSymbol(unit);
  if (err) return {{}, err};
  return {text + " (" + symbol + ")", nullptr};
}

std::string Number(double value) { return utils::FormatShortestPlain(value); }

}  // namespace

errors::Err savePvtCsv(const dto::PvtSaveCsvRequest& request, const ioc::Units& units) {
  if (auto err = validatePvtSaveRequest(request)) return err;
  const dto::AsciiPvtPoint* first = getFirstSequencePoint(request);
  const size_t series = first ? first->positions.size() : 0;
  const std::string timeUnit = first ? MeasurementUnit(first->time) : std::string();

  // Rows are gathered before the file is opened, because opening empties an existing file: an
  // action that cannot be serialized returns while the old content is still there. The header also
  // needs to know beforehand whether there are actions.
  std::vector<pvtRow> rows;
  bool hasActions = false;
  for (size_t i = 0; i < request.sequenceData.size(); i++) {
    const auto& item = request.sequenceData[i];
    if (item->variantValueType == "PvtPoint") {
      rows.push_back(pvtRow{item->pvtPointValue.get(), {}});
      continue;
    }
    if (rows.empty()) continue;  // actions before the first point are not kept
    auto [text, err] = serializePvtActionCommand(*item);
    if (err)
      return errors::ErrInvalidData(
          utils::Sprintf("Cannot serialize action at index %d: %s", static_cast<int>(i), err->Message().c_str()));
    rows.back().actions.push_back(std::move(text));
    hasActions = true;
  }

  int fd = ::open(request.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errors::ErrIOError("open", request.path, SystemError(errno));
  BufferedFile file(fd);
  // Failures inside return from this lambda, not from the function, so the descriptor is closed
  // below in each case.
  const auto write = [&]() -> errors::Err {
    std::vector<std::string> header;
    auto [timeHeader, err] = WithSymbol("Time", timeUnit, units);
    if (err) return err;
    header.push_back(timeHeader);
    for (size_t s = 0; s < series; s++) {
      const std::string name = request.dimensionNames && !request.dimensionNames->empty()
                                   ? (*request.dimensionNames)[s]
                                   : utils::Sprintf("Series %d", static_cast<int>(s + 1));
      auto [pos, err1] = WithSymbol(name + " Position", MeasurementUnit(first->positions[s]), units);
      if (err1) return err1;
      auto [vel, err2] = WithSymbol(name + " Velocity", MeasurementUnit(first->velocities[s]), units);
      if (err2) return err2;
      header.push_back(pos);
      header.push_back(vel);
    }
    header.push_back("Relative");
    if (hasActions) header.push_back("Actions");
    file.Write(CsvLine(header));
    for (const pvtRow& row : rows) {
      std::vector<std::string> fields;
      fields.push_back(Number(row.point->time ? row.point->time->value : 0));
      for (size_t s = 0; s < series; s++) {
        fields.push_back(Number(row.point->positions[s] ? row.point->positions[s]->value : 0));
        fields.push_back(Number(row.point->velocities[s] ? row.point->velocities[s]->value : 0));
      }
      fields.push_back(row.point->relative ? "true" : "false");
      // Once one row has actions, the others get the field too, if empty, because ParseCsv demands
      // equal field counts. Several actions share the cell, as in "call 3;io cancel schedule do
      // 4".
      if (hasActions) {
        std::string joined;
        for (size_t a = 0; a < row.actions.size(); a++) joined += (a ? ";" : "") + row.actions[a];
        fields.push_back(std::move(joined));
      }
      file.Write(CsvLine(fields));
      if (file.Error()) return errors::ErrIOError("write", request.path, SystemError(file.Error()));
    }
    // Rows smaller than the buffer may not have reached the file yet, so the error has to be
    // checked again after this last flush.
    file.Flush();
    if (file.Error()) return errors::ErrIOError("write", request.path, SystemError(file.Error()));
    return nullptr;
  };
  errors::Err failure = write();
  if (::close(fd) != 0 && !failure) failure = errors::ErrIOError("close", request.path, SystemError(errno));
  return failure;
}

std::pair<pvtCsvRecords, errors::Err> parsePvtCsvRecords(const std::string& path, const ioc::Units& units) {
  auto [content, readErr] = ReadWhole(path);
  if (readErr) return {{}, readErr};
  auto parsed = ParseCsv(content);
  if (!parsed) return {{}, CsvError("CSV file is improperly formatted.")};
  std::vector<CsvRecord>& records = *parsed;
  if (records.empty()) return {{}, CsvError("CSV file contains no data.")};

  const CsvRecord& first = records[0];
  // One cell that reads as a number makes the first record data, not a header.
  const bool numeric = std::any_of(first.begin(), first.end(), [](const std::string& c) {
    return parsePvtFloat(c).has_value();
  });
  headerInfo info;
  size_t dataStart = 0;
  if (numeric) {
    auto [generated, err] = generateHeaderInfo(first.size());
    if (err) return {{}, err};
    info = std::move(generated);
  } else {
    if (records.size() == 1) return {{}, CsvError("CSV file contains header but no PVT sequence data.")};
    // Checked before the patterns run, which bounds the text they have to search.
    for (const std::string& cell : first)
      if (cell.size() > kMaxHeaderCellBytes)
        return {{}, CsvError("CSV file contains a header column longer than " +
                             std::to_string(kMaxHeaderCellBytes) + " bytes.")};
    auto [read, err] = headerHasNames(first) ? getHeaderInfoWithNames(first, units)
                                             : getHeaderInfoWithoutNames(first, units);
    if (err) return {{}, err};
    info = std::move(read);
    dataStart = 1;
  }

  const size_t rowCount = records.size() - dataStart;
  pvtCsvRecords out;
  out.series = info.seriesDataArr;
  // Each series gets an entry in both lists, even for a column it lacks, so that index s means the
  // same series in info and in the data. A missing column leaves its values empty.
  for (const auto& s : info.seriesDataArr) {
    dto::AsciiMeasurementSequence pos, vel;
    pos.unit = s.posColumnIdx >= 0 ? s.posUnit : std::string();
    vel.unit = s.velColumnIdx >= 0 ? s.velUnit : std::string();
    if (s.posColumnIdx >= 0) pos.values.reserve(rowCount);
    if (s.velColumnIdx >= 0) vel.values.reserve(rowCount);
    out.data.positions.push_back(std::move(pos));
    out.data.velocities.push_back(std::move(vel));
  }
  // Times and relative flags are set just when their column exists, so later steps can tell an
  // absent column from one with values. The row loop relies on this when it dereferences them.
  if (info.timeColumnIdx >= 0) {
    dto::AsciiMeasurementSequence times;
    times.unit = info.timeUnit;
    out.data.times = std::move(times);
  }
  if (info.relColumnIdx >= 0) out.data.relative = std::vector<bool>();

  // Gives an absent column the same answer as an empty cell. The shared empty string makes
  // returning a reference valid in that case too.
  const auto cell = [](const CsvRecord& record, int column) -> const std::string& {
    static const std::string& empty = *new const std::string();  // never freed
    return column >= 0 && static_cast<size_t>(column) < record.size() ? record[static_cast<size_t>(column)] : empty;
  };
  // Adds one value per row or fails the load, so the columns that are present end up equally long.
  // The format must take exactly one string.
  const auto number = [&](const CsvRecord& record, int column, const char* fmt,
                          std::vector<double>& into) -> errors::Err {
    const std::string& text = cell(record, column);
    auto value = parsePvtFloat(text);
    // The words inf and nan read as numbers, but no sequence can hold them:
    // they would be answered as points that no device and no JSON can take.
    if (!value || !std::isfinite(*value)) return CsvError(utils::Sprintf(fmt, text.c_str()));
    into.push_back(*value);
    return nullptr;
  };
  size_t actionCount = 0;
  for (size_t r = 0; r < rowCount; r++) {
    const CsvRecord& record = records[dataStart + r];
    for (size_t s = 0; s < info.seriesDataArr.size(); s++) {
      const seriesData& sd = info.seriesDataArr[s];
      if (sd.posColumnIdx >= 0)
        if (auto err = number(record, sd.posColumnIdx, "CSV file contains invalid position data: %s.",
                              out.data.positions[s].values))
          return {{}, err};
      if (sd.velColumnIdx >= 0)
        if (auto err = number(record, sd.velColumnIdx, "CSV file contains invalid velocity data: %s.",
                              out.data.velocities[s].values))
          return {{}, err};
    }
    if (info.timeColumnIdx >= 0)
      if (auto err = number(record, info.timeColumnIdx, "CSV file contains invalid time data: %s.",
                            out.data.times->values))
        return {{}, err};
    if (info.relColumnIdx >= 0) out.data.relative->push_back(IsTrue(cell(record, info.relColumnIdx)));
    if (info.actionsColumnIdx >= 0) {
      std::string_view text = TrimSpace(cell(record, info.actionsColumnIdx));
      while (!text.empty()) {
        size_t semi = text.find(';');
        // Trimmed and lowered because the action parser accepts no blanks around the command and
        // its words are written in lower case.
        std::string part = Lower(TrimSpace(text.substr(0, semi)));
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        // Stray separators are harmless: "call 3;;" holds one action.
        if (part.empty()) continue;
        auto [action, err] = parsePvtActionCommand(part);
        // The row in the message counts from 0 and leaves out the header.
        if (err)
          return {{}, CsvError(utils::Sprintf("Invalid action in CSV row %d: %s", static_cast<int>(r),
                                              err->Message().c_str()))};
        // The index is the action's place in the merged sequence: r earlier points, the current
        // point and the actions so far come before it. With two actions in row 0 and one in row 1
        // the indexes are 1, 2 and 0-based row 1 gives 1 + 2 + 1 = 4, as the second point takes 3.
        out.actions.push_back(indexedAction{static_cast<int64_t>(r + actionCount + 1), std::move(action)});
        actionCount++;
      }
    }
  }
  return {std::move(out), nullptr};
}

// Times are validated before the points are built, and the actions are merged last because their
// indexes refer to the finished sequence. Points are built as absolute segments by default
// argument to untransposePoints. Series names come out in the order of the position and velocity
// lists.
std::pair<dto::AsciiPvtCsvData, errors::Err> loadPvtCsv(const dto::PvtLoadCsvRequest& request,
                                                        const ioc::Units& units) {
  auto [records, err] = parsePvtCsvRecords(request.path, units);
  if (err) return {{}, err};
  if (auto err2 = validateTimes(records.data.times, units)) return {{}, err2};
  auto [points, err3] = untransposePoints(records.data, dto::StreamSegmentType::Abs);
  if (err3) return {{}, err3};
  auto [items, err4] = combinePointsAndActions(std::move(points), records.actions);
  if (err4) return {{}, err4};
  dto::AsciiPvtCsvData out;
  out.sequenceData = std::move(items);
  for (const auto& s : records.series) out.seriesNames.push_back(s.name);
  return {std::move(out), nullptr};
}

// Follows the same steps as loadPvtCsv but builds partial points, with no segment type passed in.
// Merging the actions reports no error here, so the last check is the one after the points are
// built.
std::pair<dto::AsciiPvtPartialCsvData, errors::Err> loadPartialPvtCsv(const dto::PvtLoadCsvRequest& request,
                                                                      const ioc::Units& units) {
  auto [records, err] = parsePvtCsvRecords(request.path, units);
  if (err) return {{}, err};
  if (auto err2 = validateTimes(records.data.times, units)) return {{}, err2};
  auto [points, err3] = untransposePartialPoints(records.data);
  if (err3) return {{}, err3};
  dto::AsciiPvtPartialCsvData out;
  out.sequenceData = combinePartialPointsAndActions(std::move(points), records.actions);
  for (const auto& s : records.series) out.seriesNames.push_back(s.name);
  return {std::move(out), nullptr};
}

}  // namespace stream
