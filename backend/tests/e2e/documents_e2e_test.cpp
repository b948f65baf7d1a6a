// Attached documents in the real program: a PDF is read by the PDF reader the program finds
// beside itself, and a file the reader cannot read leaves the program serving.
#include <gtest/gtest.h>

#include "app_test.h"
#include "document_text.h"

namespace quenbrix::e2e {
namespace {

using DocumentsTest = AppTest;

TEST_F(DocumentsTest, APdfIsReadBesideTheProgramAndABrokenOneLeavesItServing) {
  AppSession& app = start();
  const std::string pdf = document_fixture("owner-password.pdf");
  ASSERT_FALSE(pdf.empty());
  EXPECT_EQ(extract_document_text(app, "Letter.pdf", pdf), "Locked away");

  const std::string broken =
      extract_document_text(app, "broken.pdf", pdf.substr(0, pdf.size() / 3));
  EXPECT_TRUE(broken.starts_with("failed: could not parse this PDF")) << broken;

  EXPECT_EQ(extract_document_text(app, "again.pdf", pdf), "Locked away");
}

} // namespace
} // namespace quenbrix::e2e
