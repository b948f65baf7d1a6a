#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text laid out in lines of a fixed width, for the page-to-text renderer: the spaces HTML
// collapses, lines wrapped at a width (East Asian wide characters take two columns), and
// blocks stacked one below the other.
namespace quenbrix::text::html_layout {

using Lines = std::vector<std::string>;

std::size_t code_point_width(char32_t c);
bool is_collapsible_space(char c);

// Inline text with its spaces collapsed: " " where a line may break, "\n" for a forced
// break, U+00A0 inside words.
std::vector<std::string> wrap(std::string_view text, std::size_t width, bool break_long_words);

std::string repeat(std::string_view piece, std::size_t count);
// Adds `first` before the first line and `rest` before every other one.
Lines prefixed(Lines lines, std::string_view first, std::string_view rest);

// Collapsed inline text of one paragraph under construction.
class InlineText {
public:
  void add_text(std::string_view text) {
    for (const char c : text) {
      if (is_collapsible_space(c)) {
        pending_space_ = !text_.empty() && text_.back() != '\n';
      } else {
        if (pending_space_) {
          text_ += ' ';
          pending_space_ = false;
        }
        text_ += c;
      }
    }
  }
  void add_break() {
    text_ += '\n';
    pending_space_ = false;
  }
  // Text from `start` on, without the spaces around it, and the text cut back to `start`.
  std::string take_from(std::size_t start, bool& space_before) {
    std::string piece = text_.substr(start);
    text_.resize(start);
    space_before = piece.starts_with(' ');
    const auto first = piece.find_first_not_of(' ');
    piece = first == std::string::npos ? std::string() : piece.substr(first);
    return piece;
  }
  void append_raw(std::string_view text) {
    text_.append(text);
    pending_space_ = false;
  }
  // Writes a space that is still pending.
  void flush_space() {
    if (pending_space_) {
      text_ += ' ';
      pending_space_ = false;
    }
  }
  void set_pending_space() { pending_space_ = !text_.empty() && text_.back() != '\n'; }
  bool pending_space() const { return pending_space_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.find_first_not_of(" \n") == std::string::npos; }
  std::string take() {
    std::string out;
    out.swap(text_);
    pending_space_ = false;
    return out;
  }

private:
  std::string text_;
  bool pending_space_ = false;
};

// Blocks stacked one below the other.
class Flow {
public:
  void add(Lines lines, bool margin) {
    if (lines.empty()) {
      return;
    }
    if (!lines_.empty() && (margin || last_margin_)) {
      lines_.emplace_back();
    }
    for (auto& line : lines) {
      lines_.push_back(std::move(line));
    }
    last_margin_ = margin;
  }
  Lines take() { return std::move(lines_); }

private:
  Lines lines_;
  bool last_margin_ = false;
};

} // namespace quenbrix::text::html_layout
