#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "app_session.h"

// A document read through the program's extract_document command, as the page attaches one.
namespace quenbrix::e2e {

// The document's text, or "failed: " and the failure, through the page's own base64.
inline std::string extract_document_text(AppSession& app, const std::string& name,
                                         const std::string& bytes) {
  Json codes = Json::array();
  for (const char byte : bytes) {
    codes.push_back(static_cast<unsigned char>(byte));
  }
  const Json outcome =
      app.run_async("window.__QUENBRIX__.invoke('extract_document', {name: arguments[0],"
                    " dataBase64: btoa(String.fromCharCode(...arguments[1]))})"
                    ".then((text) => done(text), (error) => done('failed: ' + String(error)));",
                    Json::array({name, codes}));
  return outcome.get<std::string>();
}

inline std::string document_fixture(const std::string& name) {
  std::ifstream in(fs::path(QUENBRIX_TEST_DATA_DIR) / "documents" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace quenbrix::e2e
