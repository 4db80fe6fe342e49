// quarnkit_sim [--tcp | --pty] [--devices N] [--axes N] [--motion-ms N]
//              [--product DEVICE:NAME]... [--no-checksums] [--verbose] [--binary [--ids]]
//              [--help]
//
// A chain of simulated ASCII devices, or with --binary of binary-protocol
// devices (TCP only; --ids: with message ids). Prints where it listens, then serves
// until SIGTERM or until its standard input closes:
//   listening tcp 127.0.0.1:<port>     (or: listening pty <path>)
//   control tcp 127.0.0.1:<port>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chain.h"
#include "binary_server.h"
#include "server.h"

namespace {

constexpr const char* kUsage =
    "usage: quarnkit_sim [--tcp | --pty] [--devices N] [--axes N] [--motion-ms N] "
    "[--product DEVICE:NAME]... [--no-checksums] [--verbose] [--binary [--ids]] [--help]\n";

// The usage and the products, from the product table; on standard output
// for --help, on standard error (exit code 2) for arguments refused.
int Usage(std::FILE* to = stderr) {
  std::fprintf(to, "%sproducts: %s\n", kUsage, sim::ProductNames().c_str());
  return to == stderr ? 2 : 0;
}

bool Count(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sim::ServerOptions options;
  bool binary = false, ids = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help") {
      return Usage(stdout);
    } else if (arg == "--tcp") {
      options.pty = false;
    } else if (arg == "--pty") {
      options.pty = true;
    } else if (arg == "--devices" && hasValue) {
      if (!Count(argv[++i], 1, 99, &options.chain.devices)) return Usage();
    } else if (arg == "--axes" && hasValue) {
      if (!Count(argv[++i], 1, 9, &options.chain.axes)) return Usage();
    } else if (arg == "--motion-ms" && hasValue) {
      if (!Count(argv[++i], 0, 600000, &options.chain.motionMs)) return Usage();
    } else if (arg == "--product" && hasValue) {
      const std::string value = argv[++i];
      const size_t colon = value.find(':');
      int device = 0;
      if (colon == std::string::npos || !Count(value.substr(0, colon).c_str(), 1, 99, &device) ||
          !sim::KnownProduct(value.substr(colon + 1)))
        return Usage();
      options.chain.products.emplace_back(device, value.substr(colon + 1));
    } else if (arg == "--no-checksums") {
      options.chain.replyChecksums = false;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--binary") {
      binary = true;
    } else if (arg == "--ids") {
      ids = true;
    } else {
      return Usage();
    }
  }
  if (binary) {
    if (options.pty) return Usage();
    return sim::RunBinaryServer({options.chain.devices, ids, options.chain.motionMs, options.verbose});
  }
  if (ids) return Usage();
  sim::Server server(options);
  if (!server.Start()) return 1;
  return server.Run();
}
