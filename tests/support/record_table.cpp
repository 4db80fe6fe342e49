/*
 * Packs the BSON of a whole table into one document, keyed by row number, and has it described in
 * a single run. The description is then split by row again, and the rows are compared one by one
 * with the records kept from the first loop.
 */
#include "support/record_table.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/bson_check.h"

namespace testsupport {

void ExpectRecordTable(const std::vector<RecordCase>& cases) {
  std::vector<std::unique_ptr<dto::Message>> records;
  bson_t all;
  bson_init(&all);
  for (size_t i = 0; i < cases.size(); i++) {
    records.push_back(cases[i].make());
    auto bytes = records.back()->ToBytes();
    bson_t doc;
    if (bytes.ok() && bson_init_static(&doc, bytes.value.data(), bytes.value.size())) {
      // The append copies doc, which merely points into bytes, so bytes may end with this
      // iteration.
      BSON_APPEND_DOCUMENT(&all, std::to_string(i).c_str(), &doc);
    } else {
      // A row that fails here leaves its number unused, and the rows after it keep theirs.
      ADD_FAILURE() << cases[i].name << ": BSON encode: " << bytes.status.text();
    }
  }
  const uint8_t* data = bson_get_data(&all);
  std::string described = DescribeBson(std::vector<uint8_t>(data, data + all.len));
  bson_destroy(&all);
  ASSERT_NE(described.rfind("ERROR", 0), 0u) << described;

  // "<row>.<key> <type> ..." lines give each row's top-level elements.
  std::map<size_t, std::string> types;
  std::istringstream lines(described);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string path, type;
    words >> path >> type;
    size_t dot = path.find('.');
    // Keeps paths with exactly one dot: "3" is the row itself and "3.a.b" lies deeper, while "3.a"
    // is element "a" of row 3.
    if (dot == std::string::npos || path.find('.', dot + 1) != std::string::npos) continue;
    std::string& row = types[std::stoul(path.substr(0, dot))];
    if (!row.empty()) row += ' ';
    row += path.substr(dot + 1) + ":" + type;
  }

  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(JsonOf(*records[i]), cases[i].json);
    EXPECT_EQ(types[i], cases[i].types);
    EXPECT_EQ(RoundTripProblems(*records[i]), "");
  }
}

}  // namespace testsupport
