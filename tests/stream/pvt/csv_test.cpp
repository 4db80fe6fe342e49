// PVT sequence CSV files through the C boundary, in both encodings, with
// files in a temporary directory: the written text and its permission bits,
// save refusals, round trips, the header layouts a load accepts, relative
// and action cells, and a table of malformed files that must fail cleanly.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dto/requests_pvt.h"
#include "stream/pvt_items.h"
#include "support/host_calls.h"

namespace pvtcsvtest {
using namespace pvttest;
using namespace testsupport;
using A = dto::AsciiDigitalOutputAction;

// Full unit names, as the items carry them and the loads return them. The files written here hold
// symbols instead: Length:millimetres is written as (mm) and turned back on loading.
const char* const kMm = "Length:millimetres";
const char* const kMms = "Velocity:millimetres per second";
const char* const kS = "Time:seconds";

// Each test gets its own temporary directory, runs once per serialization mode, and reaches the
// library through the request paths for saving and loading.
class PvtCsv : public QrnModeTest {
 protected:
  void SetUp() override {
    QrnModeTest::SetUp();
    // mkdtemp replaces the six X in place, so the pattern has to be a writable array and not a
    // string literal. The base class is set up before the directory is made and torn down after it
    // is removed.
    char pattern[] = "/tmp/qrn_pvt_csv_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    QrnModeTest::TearDown();
  }

  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& path) const {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = PathOf(name);
    // The stream is closed when the method returns, so the content is written out before the
    // caller hands the path to a load.
    std::ofstream f(path, std::ios::binary);
    f << content;
    return path;
  }

  // Leaving out the names lets the library name the series itself, starting with "Series 1". The
  // result is the raw answer, as the tests of saving look just at its envelope.
  Answer Save(const Items& items, const std::string& path, std::optional<std::vector<std::string>> names = {}) {
    dto::PvtSaveCsvRequest req;
    req.sequenceData = items;
    req.path = path;
    req.dimensionNames = std::move(names);
    return CallPath("device/stream_pvt_save_csv", &req, mode());
  }
  CallResult<dto::AsciiPvtCsvData> Load(const std::string& path) {
    dto::PvtLoadCsvRequest req;
    req.path = path;
    return CallFor<dto::AsciiPvtCsvData>("device/stream_pvt_load_csv", &req, mode());
  }
  CallResult<dto::AsciiPvtPartialCsvData> LoadPartial(const std::string& path) {
    dto::PvtLoadCsvRequest req;
    req.path = path;
    return CallFor<dto::AsciiPvtPartialCsvData>("device/stream_pvt_load_partial_csv", &req, mode());
  }

  std::string dir_;
};

// Takes position, velocity, time, whereas a written row starts with the time: MmPoint(2.25, 0,
// 0.1) becomes "0.1,2.25,0,false".
Item MmPoint(double p, double v, double t, bool relative = false) {
  return Point({p}, {v}, t, relative, kMm, kMms, kS);
}

TEST_P(PvtCsv, SavesHeaderRecordsAndActions) {
  // The mask belongs to the whole process. It is fixed so that the expected mode does not depend
  // on the environment, and put back before the first assertion can leave the test. With 027 the
  // mode 0666 loses write access for the group and all access for others, which gives 0640.
  const mode_t old = umask(027);
  const std::string path = PathOf("plain.csv");
  auto r = Save({MmPoint(0, 0.5, 0), MmPoint(2.25, 0, 0.1)}, path, std::vector<std::string>{"X"});
  umask(old);
  ASSERT_TRUE(r.ok()) << r.envelope.errorMessage;
  EXPECT_EQ(Read(path), "Time (s),X Position (mm),X Velocity (mm/s),Relative\n0,0,0.5,false\n0.1,2.25,0,false\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the creation mask

  // Actions follow their point; those before the first point are dropped.
  // An existing file is replaced.
  auto withActions = Save({Call(9), MmPoint(0, 0, 0), MmPoint(1e-7, 1e21, 1, true), Call(3),
                           DigitalOut(2, A::Toggle, 50.0, A::Off)},
                          path);
  ASSERT_TRUE(withActions.ok()) << withActions.envelope.errorMessage;
  // The Actions column appears now that the sequence has actions. It is left empty for the row
  // without one, and two actions share a cell with a semicolon between them. Numbers are written
  // without an exponent, 1e-7 as 0.0000001 and 1e21 with its 21 zeros.
  EXPECT_EQ(Read(path),
            "Time (s),Series 1 Position (mm),Series 1 Velocity (mm/s),Relative,Actions\n"
            "0,0,0,false,\n"
            "1,0.0000001,1000000000000000000000,true,call 3;io set do 2 t schedule 50.0 0\n");

  // Without units the headers carry none; names that need quoting get it.
  auto bare = Save({Point({1, 2}, {0, 0}, 1)}, path, std::vector<std::string>{"A,B", " C"});
  ASSERT_TRUE(bare.ok()) << bare.envelope.errorMessage;
  // The comma in "A,B" and the leading blank in " C" each make the field quoted, with the suffix
  // inside the quotes. Quoting is decided per field, so Relative stays bare.
  EXPECT_EQ(Read(path), "Time,\"A,B Position\",\"A,B Velocity\",\" C Position\",\" C Velocity\",Relative\n1,1,0,2,0,false\n");
}

TEST_P(PvtCsv, SaveRefusals) {
  const std::string path = PathOf("refused.csv");
  struct Case {
    Answer answer;
    dto::Errors kind;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({Save({MmPoint(0, 0, 0)}, ""), dto::Errors::InvalidArgument, "Path cannot be empty."});
  cases.push_back({Save({MmPoint(0, 0, 0)}, path, std::vector<std::string>{"X", "Y"}), dto::Errors::InvalidArgument,
                   "Number of dimension names does not match sequence dimensions: 2 != 1."});
  cases.push_back({Save({MmPoint(0, 0, 1), MmPoint(1, 0, 0)}, path), dto::Errors::InvalidArgument,
                   "Only the first (starting) point in a sequence can have a time value of zero."});
  // The index counts items from 0, points included, so the call after one point is at index 1. The
  // buffer number is checked by the save itself, before the file is made.
  cases.push_back({Save({MmPoint(0, 0, 1), Call(0)}, path), dto::Errors::InvalidData,
                   "PVT call at index 1 buffer number is out of range: 0"});
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.envelope.errorType, c.kind) << c.text;
    EXPECT_EQ(c.answer.envelope.errorMessage, c.text);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // refused before the file is touched

  const std::string missing = PathOf("no/such/dir.csv");
  auto open = Save({MmPoint(0, 0, 1)}, missing);
  EXPECT_EQ(open.envelope.errorType, dto::Errors::IoFailed);
  EXPECT_EQ(open.envelope.errorMessage, "IO operation open failed on \"" + missing + "\": No such file or directory.");

  // A device that takes no data: the buffered write fails.
  if (std::filesystem::exists("/dev/full")) {
    // /dev/full opens normally and fails writes with ENOSPC, so the operation named is write and
    // not open. The 400 rows come to about 5.5 KB. Their times are 1 because a zero after the
    // first point would be refused earlier.
    Items many;
    for (int i = 1; i <= 400; i++) many.push_back(MmPoint(i, 0, 1));
    auto full = Save(many, "/dev/full");
    EXPECT_EQ(full.envelope.errorType, dto::Errors::IoFailed);
    EXPECT_EQ(full.envelope.errorMessage, "IO operation write failed on \"/dev/full\": No space left on device.");
  }

  // A unit the registry has no symbol for ends the save with its failure.
  auto symbol = Save({Point({1}, {0}, 1, false, "mm", "mm/s", "s")}, path);
  // The units given are the symbols themselves, while the lookup goes by full names such as
  // Length:millimetres.
  EXPECT_EQ(symbol.envelope.errorType, dto::Errors::NoValueForKey);
}

TEST_P(PvtCsv, RoundTrip) {
  const std::string path = PathOf("round.csv");
  dto::AsciiPvtSetAllAnalogOutputsAction port;
  port.values = {P(-1), P(0.5)};
  port.delay = P(20);
  port.futureValues = std::vector<dto::value_ptr<dto::Measurement>>{P(1), P(2)};
  auto portItem = dto::make_value<dto::AsciiPvtSequenceItem>();
  portItem->SetPvtSetAllAnalogOutputsAction(dto::make_value<dto::AsciiPvtSetAllAnalogOutputsAction>(port));
  // The point comes first because actions ahead of it would be dropped, and its time of 0 is
  // allowed in that place alone. The port action and the cancel action follow the same point and
  // so share a row: the load has to split the cell and keep the order.
  Items items = {Point({0, 1}, {0, -0.1}, 0, false, kMm, kMms, kS), Call(2),
                 Point({1.5, 2}, {3, 4}, 0.25, true, kMm, kMms, kS), portItem,
                 CancelOne(dto::AsciiIoPortType::DigitalOutput, 4),
                 Point({1.5, 2}, {0, 0}, 1, false, kMm, kMms, kS)};
  ASSERT_TRUE(Save(items, path, std::vector<std::string>{"X", "Y"}).ok());
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded.record.seriesNames, (std::vector<std::string>{"X", "Y"}));
  ASSERT_EQ(loaded.record.sequenceData.size(), items.size());
  for (size_t i = 0; i < items.size(); i++) {
    const auto& got = *loaded.record.sequenceData[i];
    ASSERT_EQ(got.variantValueType, items[i]->variantValueType) << i;
    if (got.variantValueType != "PvtPoint") continue;
    const auto& want = *items[i]->pvtPointValue;
    const auto& p = *got.pvtPointValue;
    EXPECT_EQ(p.relative, want.relative);
    // Exact comparison of doubles: the written digits have to read back as the same value,
    // including -0.1, which has no finite binary form.
    EXPECT_EQ(p.time->value, want.time->value);
    EXPECT_EQ(p.time->unit, kS);
    for (size_t s = 0; s < 2; s++) {
      EXPECT_EQ(p.positions[s]->value, want.positions[s]->value);
      EXPECT_EQ(p.positions[s]->unit, kMm);
      EXPECT_EQ(p.velocities[s]->value, want.velocities[s]->value);
      EXPECT_EQ(p.velocities[s]->unit, kMms);
    }
  }
  EXPECT_EQ(loaded.record.sequenceData[1]->pvtCallActionValue->bufferNumber, 2);
  const auto* back = loaded.record.sequenceData[3]->pvtSetAllAnalogOutputsActionValue.get();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->delay->value, 20);
  ASSERT_TRUE(back->futureValues);
  EXPECT_EQ((*back->futureValues)[1]->value, 2);
  EXPECT_EQ(loaded.record.sequenceData[4]->pvtCancelOutputScheduleActionValue->channel, 4);
}

TEST_P(PvtCsv, HeaderLayouts) {
  // Only numbers: no header, time then position and velocity per series.
  auto numeric = Load(WriteFile("numeric.csv", "0,1,2\r\n\r\n1,3,4\n"));
  // The first row holds just numbers, so it counts as data and not as a header. The blank line
  // between the rows is skipped, and both line endings are accepted in one file.
  ASSERT_TRUE(numeric.ok()) << numeric.message();
  EXPECT_EQ(numeric.record.seriesNames, (std::vector<std::string>{"Series 1"}));
  ASSERT_EQ(numeric.record.sequenceData.size(), 2u);
  const auto& n1 = *numeric.record.sequenceData[1]->pvtPointValue;
  EXPECT_EQ(n1.time->value, 1);
  EXPECT_EQ(n1.positions[0]->value, 3);
  EXPECT_EQ(n1.velocities[0]->value, 4);
  EXPECT_EQ(n1.positions[0]->unit, "");
  EXPECT_FALSE(n1.relative);

  // A header without names: units from symbols in either bracket.
  auto unnamed = Load(WriteFile("unnamed.csv", "Time (ms),Position [mm],Velocity [mm/s]\n1,2,3\n"));
  ASSERT_TRUE(unnamed.ok()) << unnamed.message();
  EXPECT_EQ(unnamed.record.seriesNames, (std::vector<std::string>{"Series 1"}));
  const auto& u0 = *unnamed.record.sequenceData[0]->pvtPointValue;
  EXPECT_EQ(u0.time->unit, "Time:milliseconds");
  EXPECT_EQ(u0.positions[0]->unit, kMm);
  EXPECT_EQ(u0.velocities[0]->unit, kMms);

  // Named series in any order, full unit names accepted too.
  auto named = Load(WriteFile("named.csv",
                              "Y Vel,\"X, left Position (Length:millimetres)\",Relative,Time,\"X, left Velocity\",Y Pos\n"
                              "5,1,0,1,2,6\n"));
  ASSERT_TRUE(named.ok()) << named.message();
  // Series are numbered by first appearance: "Y Vel" is the first column, so Y gets index 0.
  // Position and velocity are then matched by name. The row 5,1,0,1,2,6 gives Y the velocity 5 and
  // position 6, and "X, left" the position 1 and velocity 2.
  EXPECT_EQ(named.record.seriesNames, (std::vector<std::string>{"Y", "X, left"}));
  const auto& p = *named.record.sequenceData[0]->pvtPointValue;
  EXPECT_EQ(p.positions[0]->value, 6);
  EXPECT_EQ(p.velocities[0]->value, 5);
  EXPECT_EQ(p.positions[1]->value, 1);
  EXPECT_EQ(p.positions[1]->unit, kMm);
  EXPECT_EQ(p.velocities[1]->value, 2);

  auto t = Load(WriteFile("t.csv", "t,X Pos (mm),X Vel (mm/s)\n1,2,3\n"));
  EXPECT_EQ(t.error(), dto::Errors::InvalidCsvData);
  EXPECT_EQ(t.message(), "Invalid CSV data: CSV file contains invalid header column: t.");
}

TEST_P(PvtCsv, RelativeAndActionCells) {
  auto r = Load(WriteFile("rel.csv",
                          "Time,Position,Velocity,Relative,Actions\n"
                          "1,0,0,YES,\n"
                          "2,0,0,Rel, CALL 3;io  set do 1 1; ;\n"
                          "3,0,0,t,\n"
                          "4,0,0,1,call 4\n"
                          "5,0,0, true,\n"
                          "6,0,0,false,\n"));
  ASSERT_TRUE(r.ok()) << r.message();
  std::string shape;
  std::vector<bool> relative;
  for (const auto& item : r.record.sequenceData) {
    shape += item->variantValueType == "PvtPoint" ? "P" : "A";
    if (item->pvtPointValue) relative.push_back(item->pvtPointValue->relative);
  }
  // One letter per item, P for a point and A for anything else. Row 2 gives PAA, as its blank and
  // empty parts between semicolons add nothing. Row 4 gives PA, and the other rows give P.
  EXPECT_EQ(shape, "PPAAPPAPP");
  // YES, Rel, t and 1 count as true. The " true" of row 5 reads as false because of its leading
  // blank, although the blank before CALL 3 in the actions cell does no harm.
  EXPECT_EQ(relative, (std::vector<bool>{true, true, true, true, false, false}));
  EXPECT_EQ(r.record.sequenceData[2]->pvtCallActionValue->bufferNumber, 3);
  EXPECT_EQ(r.record.sequenceData[3]->pvtSetDigitalOutputActionValue->value, A::On);
  EXPECT_EQ(r.record.sequenceData[6]->pvtCallActionValue->bufferNumber, 4);

  auto bad = Load(WriteFile("badaction.csv", "Time,Position,Velocity,Actions\n1,0,0,\n2,0,0,call 1;bogus\n"));
  // Rows are counted from 0 without the header, so the second data row is row 1. The valid call 1
  // ahead of bogus does not save the load.
  EXPECT_EQ(bad.error(), dto::Errors::InvalidCsvData);
  EXPECT_EQ(bad.message(), "Invalid CSV data: Invalid action in CSV row 1: Unrecognized PVT action: \"bogus\".");
}

TEST_P(PvtCsv, PartialLoads) {
  const std::string noTime = WriteFile("notime.csv", "X Position (mm),X Velocity (mm/s)\n1,2\n3,4\n");
  auto full = Load(noTime);
  // The file itself is well formed, so the kind is InvalidArgument and not InvalidCsvData. The
  // partial load below takes the same file and leaves the time unset.
  EXPECT_EQ(full.error(), dto::Errors::InvalidArgument);
  EXPECT_EQ(full.message(), "No time column provided. This function expects complete sequence data.");
  auto partial = LoadPartial(noTime);
  ASSERT_TRUE(partial.ok()) << partial.message();
  ASSERT_EQ(partial.record.sequenceData.size(), 2u);
  const auto& p = *partial.record.sequenceData[1]->pvtPartialPointValue;
  EXPECT_FALSE(p.time);
  EXPECT_EQ(p.positions[0]->value, 3);
  EXPECT_EQ(p.velocities[0]->unit, kMms);

  // A series without velocities, and an action.
  auto noVel = LoadPartial(WriteFile("novel.csv", "Time (s),X Pos (mm),Actions\n1,2,call 5\n2,3,\n"));
  ASSERT_TRUE(noVel.ok()) << noVel.message();
  ASSERT_EQ(noVel.record.sequenceData.size(), 3u);
  EXPECT_EQ(noVel.record.sequenceData[1]->variantValueType, "PvtCallAction");
  const auto& q = *noVel.record.sequenceData[2]->pvtPartialPointValue;
  EXPECT_EQ(q.time->value, 2);
  // Velocities keep one entry per series even without a velocity column. The entry is empty, so
  // the lists can still be indexed by series, but code that reads it has to test the pointer
  // first.
  ASSERT_EQ(q.velocities.size(), 1u);
  EXPECT_FALSE(q.velocities[0]);
  // Without a Relative column the flag is absent in a partial point, while a full load gives
  // false.
  EXPECT_FALSE(q.relative.has_value());

  // The time check of the loads: a time unit must be a unit of time.
  auto notTime = LoadPartial(WriteFile("mmtime.csv", "Time (mm),X Pos\n1,2\n"));
  // The symbol mm is known, so the header is accepted and the refusal comes from a separate check
  // of the unit's kind. An unknown symbol gives InvalidCsvData instead.
  EXPECT_EQ(notTime.error(), dto::Errors::InvalidArgument);
  EXPECT_EQ(notTime.message(), "Time sequence unit is not a valid unit of time. Unit: Length:millimetres.");
}

TEST_P(PvtCsv, MalformedFiles) {
  // Column indexes in the messages start at 0. Headers without series names must alternate
  // position and velocity, while named ones may come in any order. Without a header the count must
  // be odd, one time and two columns per series, so "0,1" fails. NaN and inf still count as
  // numbers when deciding whether a header exists: "1,2,NaN" is read as data and refused for its
  // value.
  struct Case {
    std::string content;
    std::string text;  // after "Invalid CSV data: "
  } cases[] = {
      {"", "CSV file contains no data."},
      {"\n\r\n\n", "CSV file contains no data."},
      {"Time,Position,Velocity\n", "CSV file contains header but no PVT sequence data."},
      {"0,1\n", "If a PVT CSV file contains no header, there must be an odd number of columns."},
      {"Time,Position,Velocity\n1,\"2,3\n", "CSV file is improperly formatted."},
      {"Time,Position,Velocity\n1,2\"x,3\n", "CSV file is improperly formatted."},
      {"Time,Position,Velocity\n1,\"2\"x,3\n", "CSV file is improperly formatted."},
      {"Time,Position,Velocity\n1,2\n", "CSV file is improperly formatted."},
      {"Time\n1\n", "CSV file header has no position or velocity columns."},
      {"Relative\n1\n", "CSV file header has no position or velocity columns."},
      {"Time (parsecs),Position,Velocity\n1,2,3\n", "Time column contains invalid unit: parsecs."},
      {"Time,Position (zz),Velocity\n1,2,3\n", "Position column contains invalid unit: zz."},
      {"Time,Position,Velocity [q]\n1,2,3\n", "Velocity column contains invalid unit: q."},
      {"Time,Position,Position\n1,2,3\n", "Expected velocity column at column index 2."},
      {"Time,Velocity,Position\n1,2,3\n", "Expected position column at column index 1."},
      {"Time,Position,Velocity,Relative,Relative\n1,2,3,4,5\n", "Found more than one relative-flag column."},
      {"Time,Position,Velocity,Actions,Actions\n1,2,3,,\n", "Found more than one actions column."},
      {"Time,Time,X Pos,X Vel\n1,1,2,3\n", "CSV file contains multiple time columns."},
      {"Time,X Pos,X Pos\n1,2,3\n", "Cannot have multiple position columns with same name: X."},
      {"Time,X Vel,X Velocity\n1,2,3\n", "Cannot have multiple velocity columns with same name: X."},
      {"Time,X Pos,Rel,Relative\n1,2,3,4\n", "CSV file contains multiple relative columns."},
      {"Time,X Pos,Action,Actions\n1,2,3,4\n", "CSV file contains multiple actions columns."},
      {"Time,X Pos (furlong)\n1,2\n", "Position column contains invalid unit: furlong."},
      {"Time,X Vel (qq)\n1,2\n", "Velocity column contains invalid unit: qq."},
      {"Time (q),X Pos\n1,2\n", "Time column contains invalid unit: q."},
      {"Time,Position,Velocity\n1,abc,3\n", "CSV file contains invalid position data: abc."},
      {"Time,Position,Velocity\n1,2,1e400\n", "CSV file contains invalid velocity data: 1e400."},
      {"Time,Position,Velocity\nx,2,3\n", "CSV file contains invalid time data: x."},
      {"Time,Position,Velocity\n1,2,\n", "CSV file contains invalid velocity data: ."},
      {"1,2,3\n1,2,x\n", "CSV file contains invalid velocity data: x."},
      // Numbers that are not finite would be answered as points no device
      // and no JSON host can take.
      {"Time,Position,Velocity\n1,-Infinity,3\n", "CSV file contains invalid position data: -Infinity."},
      {"1,2,NaN\n", "CSV file contains invalid velocity data: NaN."},
      {"inf,2,3\n", "CSV file contains invalid time data: inf."},
      {"Time,X " + std::string(2000, 'a') + " Pos\n1,2\n",
       "CSV file contains a header column longer than 1024 bytes."},
      {"Time,Position,Velocity,Actions\n1,2,3,io set do 0 1\n",
       "Invalid action in CSV row 0: Invalid channel in PVT digital output action: \"0\"."},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const std::string path = WriteFile("bad" + std::to_string(i) + ".csv", cases[i].content);
    auto full = Load(path);
    EXPECT_EQ(full.error(), dto::Errors::InvalidCsvData) << cases[i].content;
    EXPECT_EQ(full.message(), "Invalid CSV data: " + cases[i].text) << cases[i].content;
    auto partial = LoadPartial(path);
    // Both loads must fail with the same message, so they have to agree on which problem is
    // reported first as well.
    EXPECT_EQ(partial.message(), full.message());
  }

  // Odd bytes and shapes: refused or loaded, never a crash.
  const std::string odd[] = {
      std::string("\0\xff,\x01\n\x02,\x03\n", 9),
      std::string(20000, ','),
      std::string(5000, '"'),
      "\"",
      "\"\"\n1",
      "Time,Position,Velocity\n" + std::string(3000, '9') + ",1,1\n",
      "Time,Position,Velocity,Actions\n1,2,3,;;;;;\n",
      "Time,Position,Velocity,Actions\n1,2,3,io set ao port " + std::string(4000, '.') + "\n",
      ",,,\n,,,\n",
      "Pos,Vel\n1,2\n",
      "Relative,Actions\n1,\n",
      "\r\r\r",
  };
  // Nothing is asserted about the results: a crash would end the test program. The first string is
  // given its length of 9 because it starts with a NUL, at which a plain literal would end. One
  // file name is reused, as opening the stream truncates it.
  for (const auto& content : odd) {
    const std::string path = WriteFile("odd.csv", content);
    (void)Load(path);
    (void)LoadPartial(path);
  }

  // Only regular files of a bounded size are read: a device never ends, a
  // FIFO without a writer would block for ever.
  const std::string fifo = PathOf("fifo.csv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = PathOf("large.csv");
  {
    std::ofstream f(large, std::ios::binary);
    f << "1,2,3\n";
  }
  // One byte over the limit of 16777216. The block above closes the stream first, so no buffered
  // bytes are written after the resize. The added bytes read as zeros, but the expected reason is
  // the size and not the content.
  std::filesystem::resize_file(large, 16 * 1024 * 1024 + 1);
  struct Refused {
    std::string path;
    std::string reason;
  } refused[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {dir_, "not a regular file"},
      {large, "the file is larger than 16777216 bytes"},
  };
  for (const auto& r : refused) {
    auto full = Load(r.path);
    EXPECT_EQ(full.error(), dto::Errors::IoFailed) << r.path;
    EXPECT_EQ(full.message(), "IO operation read failed on \"" + r.path + "\": " + r.reason + ".");
    EXPECT_EQ(LoadPartial(r.path).message(), full.message());
  }

  auto missing = Load(PathOf("absent.csv"));
  EXPECT_EQ(missing.error(), dto::Errors::IoFailed);
  EXPECT_EQ(missing.message(), "IO operation open failed on \"" + PathOf("absent.csv") + "\": No such file or directory.");
}

// Series names are the only free text of a written file: quotes inside
// them are doubled in a quoted field, and the load gives the names back.
TEST_P(PvtCsv, NamesWithQuotesAndCommasRoundTrip) {
  const std::string path = PathOf("quoted.csv");
  const std::vector<std::string> names = {"X \"fast\"", "\"Y\"", "a,\"b\",c"};
  ASSERT_TRUE(Save({Point({1, 2, 3}, {0, 0, 0}, 1, false, kMm, kMms, kS)}, path, names).ok());
  // In the name X "fast" the inner quotes are doubled and the field is wrapped together with its
  // suffix, giving "X ""fast"" Position (mm)". A name that starts with a quote therefore begins
  // with three of them.
  EXPECT_EQ(Read(path),
            "Time (s),\"X \"\"fast\"\" Position (mm)\",\"X \"\"fast\"\" Velocity (mm/s)\","
            "\"\"\"Y\"\" Position (mm)\",\"\"\"Y\"\" Velocity (mm/s)\","
            "\"a,\"\"b\"\",c Position (mm)\",\"a,\"\"b\"\",c Velocity (mm/s)\",Relative\n"
            "1,1,0,2,0,3,0,false\n");
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded.record.seriesNames, names);
  ASSERT_EQ(loaded.record.sequenceData.size(), 1u);
  const auto& p = *loaded.record.sequenceData[0]->pvtPointValue;
  ASSERT_EQ(p.positions.size(), 3u);
  for (size_t s = 0; s < 3; s++) {
    EXPECT_EQ(p.positions[s]->value, static_cast<double>(s + 1));
    EXPECT_EQ(p.positions[s]->unit, kMm);
  }
}

// The size bound at its limit: a file of exactly 16 MiB loads. A regular
// file whose size reads 0 but that never ends (the kernel's page map of the
// reading process) is cut off at the bound and refused with the size text,
// not read for ever.
TEST_P(PvtCsv, AFileOfExactlyTheBoundLoadsAndAnEndlessOneIsRefused) {
  constexpr size_t kBound = 16 * 1024 * 1024;
  std::string content = "Time (s),Position (mm),Velocity (mm/s),Actions\n1,2,3,";
  const std::string end = "\n";
  // The actions cell is padded with blanks, which name no action.
  content.append(kBound - content.size() - end.size(), ' ');
  content += end;
  // Header, row start, padding and the final newline have to add up to the bound exactly; the
  // padding is the bound less the other lengths. One byte more would turn the load into a refusal.
  ASSERT_EQ(content.size(), kBound);
  const std::string path = WriteFile("exact.csv", content);
  content.clear();
  content.shrink_to_fit();
  ASSERT_EQ(std::filesystem::file_size(path), kBound);
  auto full = Load(path);
  ASSERT_TRUE(full.ok()) << full.message();
  ASSERT_EQ(full.record.sequenceData.size(), 1u);
  const auto& p = *full.record.sequenceData[0]->pvtPointValue;
  ASSERT_EQ(p.positions.size(), 1u);
  EXPECT_EQ(p.positions[0]->value, 2);
  EXPECT_TRUE(LoadPartial(path).ok());

  const std::string endless = "/proc/self/pagemap";
  struct stat st {};
  ASSERT_EQ(::stat(endless.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  // Regular and of size 0, so a check of type and size made before reading lets this file through.
  // The bound has to be applied to the bytes as they are read.
  ASSERT_EQ(st.st_size, 0);
  auto refused = Load(endless);
  EXPECT_EQ(refused.error(), dto::Errors::IoFailed);
  EXPECT_EQ(refused.message(),
            "IO operation read failed on \"" + endless + "\": the file is larger than 16777216 bytes.");
  EXPECT_EQ(LoadPartial(endless).message(), refused.message());
}

// Runs the tests of the fixture in mode 0 (BSON) and mode 1 (JSON), with ModeName supplying the
// suffix of the test names. A test added with TEST_P is covered without a change here.
INSTANTIATE_TEST_SUITE_P(Modes, PvtCsv, ::testing::Values(0, 1), ModeName);

}  // namespace pvtcsvtest
