/*
 * Turns a document's bytes into plain text of bounded length. The ending of the name picks a kind,
 * and the kind picks the extractor: the PDF reader, or a walk over one XML part of a ZIP archive.
 * The text is then normalized, refused if empty and cut if too long. The command adds base64
 * decoding in front and a JSON string behind.
 */
#include "documents/document_text.h"

#include "documents/pdf_text.h"
#include "documents/xml_text.h"
#include "documents/zip_entry.h"
#include "text/base64.h"
#include "text/case_mapping.h"
#include "text/normalize_text.h"
#include "text/unicode_text.h"

namespace quenbrix::documents {

namespace {

enum class Kind { none, pdf, word, open_document };

Kind document_kind(std::string_view name) {
  const std::string lower = text::to_lower_full(name);
  if (lower.ends_with(".pdf")) {
    return Kind::pdf;
  }
  if (lower.ends_with(".docx")) {
    return Kind::word;
  }
  if (lower.ends_with(".odt")) {
    return Kind::open_document;
  }
  return Kind::none;
}

Result<std::string> raw_text(Kind kind, std::string_view bytes) {
  switch (kind) {
  case Kind::pdf:
    return extract_pdf_text(bytes);
  case Kind::word: {
    const Result<std::string> part = read_zip_entry(bytes, "word/document.xml");
    if (!part) {
      return fail("not a readable Word document");
    }
    // The closing tag of a paragraph ends a line. Names are matched as spelled, prefix included.
    return collect_xml_text(*part, {"w:p"});
  }
  case Kind::open_document: {
    const Result<std::string> part = read_zip_entry(bytes, "content.xml");
    if (!part) {
      return fail("not a readable OpenDocument file");
    }
    // Headings are elements of their own here, beside paragraphs, so both end a line.
    return collect_xml_text(*part, {"text:p", "text:h"});
  }
  case Kind::none:
    break;
  }
  return fail("unsupported document type");
}

} // namespace

bool is_document_name(std::string_view name) {
  return document_kind(name) != Kind::none;
}

Result<std::string> extract_document_text(std::string_view name, std::string_view bytes) {
  Result<std::string> raw = raw_text(document_kind(name), bytes);
  if (!raw) {
    return raw;
  }
  // Normalizing comes first, so the empty test and the limit apply to the text that is handed on.
  std::string text = text::normalize_text(*raw);
  if (text.empty()) {
    return fail("no text found \xE2\x80\x94 this may be a scanned or image-only document");
  }
  // The limit counts code points, so the cut cannot split a UTF-8 sequence.
  const std::size_t cut = text::byte_offset_of_code_point(text, kMaxDocumentChars);
  if (cut < text.size()) {
    text.resize(cut);
    text += kTruncatedNote;
  }
  return text;
}

CommandAnswer extract_document_command(const CommandArgs& args, CommandEnv&) {
  const Result<std::string> bytes = text::base64_decode(args.string("dataBase64"));
  if (!bytes) {
    return fail("could not read the file data");
  }
  Result<std::string> text = extract_document_text(args.string("name"), *bytes);
  if (!text) {
    return text.failure();
  }
  return json::OrderedJson(std::move(text).value());
}

} // namespace quenbrix::documents
