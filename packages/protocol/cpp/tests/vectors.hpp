#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

// Reads one file of the test vectors shared with the client's implementation.
inline nlohmann::json load_vectors(const std::string& name) {
  const std::string path = std::string(TESSARY_PROTOCOL_VECTORS_DIR) + "/" + name;
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot open " + path);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}
