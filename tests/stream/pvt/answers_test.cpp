// The answers of the three PVT generation paths, byte for byte, to stored
// requests: any change of the numbers they compute, of their order of
// operations or of the encoding of the answer shows here. The requests are
// made by tests/stream/pvt/answers/make_requests.py; the answers were
// written by this program with QRN_PVT_ANSWERS_WRITE=1 set, and are only
// rewritten on purpose when the computation is meant to change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dto/requests_pvt.h"
#include "support/qrn_library.h"

namespace pvtanswerstest {

namespace fs = std::filesystem;
using testsupport::Bytes;

const fs::path kDir = fs::path(QRN_TEST_SOURCE_DIR) / "stream" / "pvt" / "answers";

Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<dto::Message> RecordFor(const std::string& path) {
  if (path == "device/pvt_generate_velocities") return std::make_unique<dto::PvtGenerateVelocitiesRequest>();
  if (path == "device/pvt_generate_positions") return std::make_unique<dto::PvtGeneratePositionsRequest>();
  if (path == "device/pvt_generate_velocities_and_times")
    return std::make_unique<dto::PvtGenerateVelocitiesAndTimesRequest>();
  return nullptr;
}

// The whole buffer the library answers to the stored request in a mode.
Bytes Answer(const nlohmann::json& request, int mode) {
  const std::string path = request.at("path").get<std::string>();
  std::unique_ptr<dto::Message> record = RecordFor(path);
  EXPECT_NE(record, nullptr) << path;
  if (!record) return {};
  const std::string json = request.at("record").dump();
  EXPECT_TRUE(record->FromBytesJson(json).ok()) << path;
  const auto& qrn = testsupport::Qrn();
  qrn.set_serialization_mode(mode);
  Bytes call = testsupport::Request(path, record.get(), mode);
  void* answer = qrn.call_sync(call.data());
  uint32_t total = 0;
  std::memcpy(&total, answer, 4);
  Bytes out(static_cast<const uint8_t*>(answer), static_cast<const uint8_t*>(answer) + total);
  qrn.free_buf(answer);
  return out;
}

class PvtStoredAnswers : public testsupport::QrnTest {};

TEST_F(PvtStoredAnswers, EveryStoredRequestIsAnsweredByteForByte) {
  const bool write = std::getenv("QRN_PVT_ANSWERS_WRITE") != nullptr;
  std::vector<fs::path> requests;
  for (const auto& entry : fs::directory_iterator(kDir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 13 && name.compare(name.size() - 13, 13, ".request.json") == 0)
      requests.push_back(entry.path());
  }
  std::sort(requests.begin(), requests.end());
  ASSERT_GE(requests.size(), 15u) << "the stored requests are missing from " << kDir;
  for (const fs::path& file : requests) {
    const std::string name = file.filename().string();
    const std::string base = name.substr(0, name.size() - 13);
    std::ifstream in(file);
    const nlohmann::json request = nlohmann::json::parse(in);
    for (int mode : {0, 1}) {
      SCOPED_TRACE(base + (mode == 0 ? " (BSON)" : " (JSON)"));
      const fs::path stored = kDir / (base + (mode == 0 ? ".answer.bson" : ".answer.json"));
      const Bytes answer = Answer(request, mode);
      ASSERT_FALSE(answer.empty());
      if (write) {
        std::ofstream(stored, std::ios::binary).write(reinterpret_cast<const char*>(answer.data()),
                                                      static_cast<std::streamsize>(answer.size()));
        continue;
      }
      const Bytes expected = ReadFile(stored);
      ASSERT_FALSE(expected.empty()) << "no stored answer " << stored;
      ASSERT_EQ(answer.size(), expected.size());
      const auto diff = std::mismatch(answer.begin(), answer.end(), expected.begin());
      EXPECT_TRUE(diff.first == answer.end()) << "first difference at byte " << (diff.first - answer.begin());
    }
  }
}

}  // namespace pvtanswerstest
