// The command line of qv-upgrader-cli: arbitrary words (the input split at zero bytes)
// through the option parser, twice over, as getopt keeps state between scans.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_options.h"

namespace {

bool Same(const qv::cli::Options& a, const qv::cli::Options& b) {
  return a.port == b.port && a.baud == b.baud && a.downgrade == b.downgrade &&
         a.force_bootloader == b.force_bootloader && a.answer == b.answer && a.dev == b.dev &&
         a.log_file == b.log_file && a.report_file == b.report_file && a.list == b.list &&
         a.info == b.info && a.confirm == b.confirm && a.help == b.help && a.version == b.version &&
         a.image == b.image && a.station == b.station && a.handsets == b.handsets &&
         a.report_dir == b.report_dir && a.ports == b.ports && a.log_dir == b.log_dir &&
         a.run_log == b.run_log;
}

std::optional<qv::cli::Options> Parse(const std::vector<std::string>& words, std::string& error) {
  std::vector<std::string> copy = words;  // getopt reorders the words it is given
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copy.size());
  qv::cli::ReportPathIn(argc, argv.data());
  return qv::cli::ParseOptions(argc, argv.data(), error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"qv-upgrader-cli"};
  std::string word;
  for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty()) words.push_back(word);

  std::string error1, error2;
  const auto first = Parse(words, error1);
  const auto second = Parse(words, error2);
  if (first.has_value() != second.has_value() || error1 != error2) std::abort();
  if (!first) {
    if (error1.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (!Same(*first, *second)) std::abort();
  // What the options promise the rest of the program (--help and --version end the
  // reading where they stand).
  if (first->help || first->version) return 0;
  if (first->baud <= 0 || first->handsets < 0) std::abort();
  if (first->station && first->list) std::abort();
  if (!first->list && !first->info && first->image.empty()) std::abort();
  return 0;
}
