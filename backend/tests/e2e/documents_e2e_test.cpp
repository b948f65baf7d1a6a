// Attached documents in the real program: a PDF is read by the PDF reader the program finds
// beside itself, and a file the reader cannot read leaves the program serving.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app_test.h"

namespace quenbrix::e2e {
namespace {

using DocumentsTest = AppTest;

// The document's text, or "failed: " and the failure, through the page's own base64.
std::string extract(AppSession& app, const std::string& name, const std::string& bytes) {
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

std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(QUENBRIX_TEST_DATA_DIR) / "documents" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(DocumentsTest, APdfIsReadBesideTheProgramAndABrokenOneLeavesItServing) {
  AppSession& app = start();
  const std::string pdf = fixture("owner-password.pdf");
  ASSERT_FALSE(pdf.empty());
  EXPECT_EQ(extract(app, "Letter.pdf", pdf), "Locked away");

  const std::string broken = extract(app, "broken.pdf", pdf.substr(0, pdf.size() / 3));
  EXPECT_TRUE(broken.starts_with("failed: could not parse this PDF")) << broken;

  EXPECT_EQ(extract(app, "again.pdf", pdf), "Locked away");
}

} // namespace
} // namespace quenbrix::e2e
