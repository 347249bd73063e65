// Reading a classes file: the rows another run of the speech check wrote, one
// JSON object per line. Kept apart from the classifier, which needs the speech
// network, so the reader can be built and fuzzed on its own.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "nrv_voice/dsp/speech_classifier.h"

namespace nrv::voice {

std::vector<GateRow> readClassRows(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("The file " + file.string() + " cannot be read: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("The file " + file.string() + " cannot be read.");

  std::vector<GateRow> rows;
  std::istringstream lines(text.str());
  std::string line;
  size_t number = 0;
  while (std::getline(lines, line, '\n')) {
    ++number;
    if (line.empty()) continue;
    const std::string where = file.string() + " line " + std::to_string(number);
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      throw std::runtime_error(where + " is not JSON: " + e.what());
    }
    if (!value.is_object()) throw std::runtime_error(where + " is not a JSON object.");
    auto number_of = [&](const char* key) {
      const auto it = value.find(key);
      if (it == value.end()) throw std::runtime_error(where + " has no \"" + key + "\".");
      if (!it->is_number()) throw std::runtime_error(where + ": \"" + key + "\" is not a number.");
      return it->get<double>();
    };
    rows.push_back({number_of("start"), number_of("dur"), number_of("speech"), number_of("near")});
  }
  return rows;
}

}  // namespace nrv::voice
